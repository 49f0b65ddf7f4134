/*
 * Unpacks small archives made on the spot and compares the resulting folder, file contents and
 * error texts with what is expected. The parameterised tests run once for zip and once for tar.gz,
 * so both readers must obey the same rules. Separate tests cover the choice of format, broken
 * input and an archive from the zip command. The last two check the health probe against stub
 * servers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "installer/archive_maker.h"
#include "installer/extract.h"
#include "installer/stub_server.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::installer;
namespace ot = orvane::testing;
namespace fs = std::filesystem;
using Item = ot::ArchiveItem;

namespace {

// Directory order is unspecified, so the list is sorted; folders end in "/" to tell them from
// files.
std::vector<std::string> treeOf(const std::string& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ExtractTest : public ::testing::TestWithParam<std::string> {
protected:
    std::string ext() const { return GetParam(); }
    // The word that error messages use for the format, which differs from the file ending.
    std::string kind() const { return ext() == ".zip" ? "zip" : "tar"; }
    std::string archive(const std::vector<Item>& items, const std::string& base = "bundle") {
        std::string path = dir.file(base + ext());
        ot::makeArchive(path, items);
        return path;
    }
    ot::TempDir dir;
    // Built from dir, so it must stay declared after it. The folder itself is not created here;
    // extraction has to make it.
    std::string dest = dir.file("python311");
};

TEST_P(ExtractTest, EntriesThatLeaveTheDestinationAreRefused) {
    // The second name looks local but resolves to ../evil.txt. The last one leads to python311x,
    // whose path begins with the text of the destination python311, so a plain prefix comparison
    // would let it through.
    const std::vector<std::string> names = {"../evil.txt", "a/../../evil.txt", "/tmp/orvane-evil.txt",
                                            "../python311x/f"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Clears ok.txt from the previous round, so its presence below proves that this round
        // wrote it.
        fs::remove_all(dest);
        auto path = archive({{"ok.txt", "fine"}, {name, "evil"}});
        auto s = ExtractArchive(path, dest);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), kind() + " path traversal: " + name);
        // What came before the bad entry stays; nothing lands beside or above the destination.
        EXPECT_EQ(ot::readFile(dest + "/ok.txt"), "fine");
        EXPECT_FALSE(fs::exists(dir.file("evil.txt")));
        EXPECT_FALSE(fs::exists(dir.file("python311x")));
        EXPECT_FALSE(fs::exists("/tmp/orvane-evil.txt"));
    }
}

TEST_P(ExtractTest, NamesAreNormalisedInsideTheDestination) {
    // a/../b.txt stays inside and becomes b.txt; the tree below also shows that no folder "a" is
    // left behind.
    auto path = archive({{"a/../b.txt", "b"}, {"./c.txt", "c"}});
    ASSERT_OK(ExtractArchive(path, dest));
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"b.txt", "c.txt"}));
}

TEST_P(ExtractTest, FoldersAreMadeOnDemandAndPermissionsKept) {
    auto path = archive({{"bin/python3", "#!/bin/sh\n", Item::file, 0755},
                         {"lib/deep/x.py", "x = 1\n"},
                         {"share/", "", Item::dir, 0755}});
    ASSERT_OK(ExtractArchive(path, dest));
    EXPECT_EQ(treeOf(dest),
              (std::vector<std::string>{"bin/", "bin/python3", "lib/", "lib/deep/", "lib/deep/x.py", "share/"}));
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/bin/python3").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(ot::readFile(dest + "/lib/deep/x.py"), "x = 1\n");
}

TEST_P(ExtractTest, LinksAreLeftOut) {
    std::vector<Item> items = {{"real.txt", "data"}, {"link", "/etc/passwd", Item::symlink}};
    // Zip has no hard links: a writer stores them as plain files.
    if (kind() == "tar") items.push_back({"hard", "real.txt", Item::hardlink});
    // An entry after the links shows that they are skipped and do not end the extraction.
    items.push_back({"after.txt", "after"});
    auto path = archive(items);
    ASSERT_OK(ExtractArchive(path, dest));
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"after.txt", "real.txt"}));
}

TEST_P(ExtractTest, SameArchiveTwiceGivesTheSameFiles) {
    auto path = archive({{"bin/python3", "v1"}, {"lib/x.py", "x"}});
    ASSERT_OK(ExtractArchive(path, dest));
    // Longer than "v1", so the check below fails if the file is overwritten without being cut to
    // its new length.
    ot::writeFile(dest + "/bin/python3", "changed and longer than before");
    ASSERT_OK(ExtractArchive(path, dest));
    EXPECT_EQ(ot::readFile(dest + "/bin/python3"), "v1");
    EXPECT_EQ(treeOf(dest), (std::vector<std::string>{"bin/", "bin/python3", "lib/", "lib/x.py"}));
}

TEST_P(ExtractTest, LaterEntryOfTheSameNameWins) {
    auto path = archive({{"f.txt", "first"}, {"f.txt", "second"}});
    ASSERT_OK(ExtractArchive(path, dest));
    EXPECT_EQ(ot::readFile(dest + "/f.txt"), "second");
}

// gtest allows letters, digits and underscores in these names, so the endings with their dots
// cannot be used directly.
INSTANTIATE_TEST_SUITE_P(Formats, ExtractTest, ::testing::Values(".zip", ".tar.gz"),
                         [](const auto& info) { return info.param == ".zip" ? "zip" : "targz"; });

TEST(ExtractArchive, FormatIsChosenByTheExactEndOfTheName) {
    ot::TempDir dir;
    // None of these files exists, yet the error is about the format: the name is judged before the
    // file is opened, and before the destination is made.
    for (const std::string name : {"python.tgz", "python.ZIP", "python.tar", "python.TAR.GZ", "python"}) {
        auto s = ExtractArchive(dir.file(name), dir.file("out"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "unsupported archive format: " + dir.file(name));
    }
    EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(ExtractArchive, FilesThatAreNotArchives) {
    ot::TempDir dir;
    ot::writeFile(dir.file("fake.zip"), "this is not a zip file at all");
    ot::writeFile(dir.file("fake.tar.gz"), "this is not gzip data");
    ot::writeFile(dir.file("empty.tar.gz"), "");
    // The prefix tells which stage failed: missing.tar.gz fails on opening the file, empty.tar.gz
    // later, on reading the gzip header.
    struct Case {
        std::string file, prefix;
    } cases[] = {
        {"fake.zip", "open zip: "},        {"missing.zip", "open zip: "},       {"fake.tar.gz", "gzip reader: "},
        {"empty.tar.gz", "gzip reader: "}, {"missing.tar.gz", "open tar.gz: "},
    };
    for (const auto& c : cases) {
        auto s = ExtractArchive(dir.file(c.file), dir.file("out"));
        ASSERT_FALSE(s) << c.file;
        EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << c.file << ": " << s.error().message();
    }
    // gzip data that holds no tar stream fails while reading entries.
    std::string gz = dir.file("notar.tar.gz");
    // The exit status of a pipeline is that of its last command, so the 0 here vouches for gzip.
    ASSERT_EQ(std::system(("printf 'plain text, long enough to be more than a header' | gzip > " + gz).c_str()), 0);
    EXPECT_FALSE(ExtractArchive(gz, dir.file("out2")));
}

TEST(ExtractArchive, ZipWithoutFolderEntriesFromAnotherTool) {
    ot::TempDir dir;
    fs::create_directories(dir.file("src/bin"));
    ot::writeFile(dir.file("src/bin/python.exe"), "MZ");
    // -D: no folder entries, as some zip tools write them.
    ASSERT_EQ(std::system(("cd " + dir.file("src") + " && zip -qD ../py.zip bin/python.exe").c_str()), 0);
    ASSERT_OK(ExtractArchive(dir.file("py.zip"), dir.file("dest")));
    EXPECT_EQ(ot::readFile(dir.file("dest/bin/python.exe")), "MZ");
}

TEST(CheckHTTPUnavailableOK, OnlyServerErrorsFail) {
    ot::StubServer ok(200), notFound(404), unavailable(503);
    std::string refused = "http://127.0.0.1:" + std::to_string(ot::StubServer::refusedPort()) + "/health";
    EXPECT_OK(CheckHTTPUnavailableOK({}));
    EXPECT_OK(CheckHTTPUnavailableOK({refused, ok.url()}));
    EXPECT_OK(CheckHTTPUnavailableOK({notFound.url()}));
    // The refused address is passed over, and the 503 decides the result even though a healthy
    // service follows it.
    auto s = CheckHTTPUnavailableOK({refused, unavailable.url(), ok.url()});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "healthcheck unhealthy: " + unavailable.url() + " status=503");
}

TEST(CheckHTTPUnavailableOK, ServiceThatNeverAnswersPassesAfterTheTimeLimit) {
    ot::StubServer silent(0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_OK(CheckHTTPUnavailableOK({silent.url()}));
    // The lower bound shows that the probe really waited before it passed, and did not skip the
    // service.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

}  // namespace
