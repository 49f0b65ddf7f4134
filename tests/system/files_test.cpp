/*
 * Checks the file helpers against real files, folders, links and FIFOs in a temp folder made for
 * each test. The tests cover bounded reading, replacement through a temporary file, copying, the
 * ordered walk and folder creation. Where a write replaces a file or is given up, they look at the
 * names in the folder as well as at the content, so a leftover temporary file shows up.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"
#include "system/files.h"

using namespace orvane;
namespace tu = orvane::testing;
namespace fs = std::filesystem;

namespace {

// lstat looks at the entry itself, not at a link's target. If it fails, st is still zeroed and the
// result is 0.
unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts it back even when an ASSERT
// returns early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Every reader opens without blocking: before, a FIFO at the path held the caller in open() for ever.
TEST(Files, ReadersRefuseWhatIsNotARegularFile) {
    tu::TempDir tmp;
    tu::writeFile(tmp.file("f"), "hello");
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    fs::create_directory(tmp.file("dir"));

    auto whole = files::readFile(tmp.file("f"));
    ASSERT_OK(whole);
    EXPECT_EQ(*whole, "hello");
    EXPECT_OK(files::readFile(tmp.file("f"), 5));

    // The text has 5 bytes and the limit is inclusive, so 5 passed above and 4 fails here. A FIFO
    // is turned down at opening, a folder only at reading, which the messages tell apart.
    struct Case {
        std::string path;
        std::size_t limit;
        std::string error;
    } cases[] = {
        {tmp.file("f"), 4, tmp.file("f") + ": larger than 4 bytes"},
        {tmp.file("fifo"), files::kNoLimit, "open " + tmp.file("fifo") + ": not a regular file"},
        {tmp.file("dir"), files::kNoLimit, "read " + tmp.file("dir") + ": Is a directory"},
        {tmp.file("missing"), files::kNoLimit, "open " + tmp.file("missing") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = files::readFile(c.path, c.limit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_ERROR(files::copyFile(tmp.file("fifo"), tmp.file("copy")), "not a regular file");
    // A refused source must leave no empty destination behind.
    EXPECT_FALSE(fs::exists(tmp.file("copy")));
}

TEST(Files, AtomicWriteReplacesWholeWithTheGivenModeWhateverTheUmask) {
    tu::TempDir tmp;
    std::string path = tmp.file("manifest.json");
    tu::writeFile(path, "old content that is longer");
    // A mode passed to open alone would lose bits under 077: 0644 would become 0600. The second
    // round also starts from a 0600 file, so the old file's mode must not carry over.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        ScopedUmask um(mask);
        ASSERT_OK(files::writeFileAtomic(path, "new", 0644));
        EXPECT_EQ(tu::readFile(path), "new");
        EXPECT_EQ(modeOf(path), 0644u);
        ASSERT_OK(files::writeFileAtomic(path, "secret", 0600));
        EXPECT_EQ(modeOf(path), 0600u);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"manifest.json"});

    // The missing folder shows up when the temporary file is opened, so the error names that
    // file's path.
    auto missing = files::writeFileAtomic(tmp.file("no/such/folder/x"), "data");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("open " + tmp.file("no/such/folder/x") + ".tmp-"))
        << missing.error().message();
}

// The old file stays whole until the new one is complete; a writer that gives up leaves
// nothing behind.
TEST(Files, PendingFileReplacesOnlyOnCommit) {
    tu::TempDir tmp;
    std::string path = tmp.file("backup.zip");
    tu::writeFile(path, "the earlier archive");
    {
        // The third argument ends the temporary name, which begins with the final path and so lies
        // in the same folder.
        auto out = files::PendingFile::create(path, 0666, ".zip");
        ASSERT_OK(out);
        EXPECT_TRUE(out->tempPath().starts_with(path + ".tmp-")) << out->tempPath();
        EXPECT_TRUE(out->tempPath().ends_with(".zip")) << out->tempPath();
        ASSERT_OK(files::writeAll(out->fd(), "half", 4, out->tempPath()));
        EXPECT_EQ(tu::readFile(path), "the earlier archive");
    }  // dropped: as if the export had failed
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"backup.zip"});
    EXPECT_EQ(tu::readFile(path), "the earlier archive");

    auto out = files::PendingFile::create(path);
    ASSERT_OK(out);
    ASSERT_OK(files::writeAll(out->fd(), "new", 3, out->tempPath()));
    ASSERT_OK(out->commit());
    EXPECT_EQ(tu::readFile(path), "new");
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"backup.zip"});
    // The object outlives its commit and must refuse a second one.
    EXPECT_ERROR(out->commit(), "already committed");

    // A copy that replaces works the same way, and the earlier file survives a failed one.
    tu::writeFile(tmp.file("src"), "copied");
    ASSERT_OK(files::copyFile(tmp.file("src"), path, {.replace = true}));
    EXPECT_EQ(tu::readFile(path), "copied");
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    EXPECT_ERROR(files::copyFile(tmp.file("fifo"), path, {.replace = true}), "not a regular file");
    EXPECT_EQ(tu::readFile(path), "copied");
    // fifo and src are the test's own; a further name would be a leftover temporary file.
    EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"backup.zip", "fifo", "src"}));

    EXPECT_ERROR(files::PendingFile::create(tmp.file("no/such/folder/x")), "open " + tmp.file("no/such/folder/x"));
}

TEST(Files, CopyKeepsTheSourceAndRefusesALinkedDestination) {
    tu::TempDir tmp;
    // 716813 bytes, 13 over a whole number of KiB, so a copy in blocks of whole KiB ends with a
    // short one.
    std::string big(700 * 1024 + 13, '\0');
    // The pattern repeats after 251 bytes: index 36 gives 252 % 251 = 1. That does not line up
    // with power-of-two blocks, so a block copied twice or out of place changes the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
    tu::writeFile(tmp.file("src"), big);

    ASSERT_OK(files::copyFile(tmp.file("src"), tmp.file("dst"), {.sync = true}));
    // Compared as a plain bool, so a mismatch does not print both 700 KB strings.
    EXPECT_TRUE(tu::readFile(tmp.file("dst")) == big);

    // Onto itself, also through another name: truncating the destination would destroy it.
    fs::create_symlink(tmp.file("src"), tmp.file("alias"));
    ASSERT_OK(files::copyFile(tmp.file("src"), tmp.file("alias")));
    ASSERT_OK(files::copyFile(tmp.file("src"), tmp.file("src")));
    EXPECT_TRUE(tu::readFile(tmp.file("src")) == big);

    tu::writeFile(tmp.file("victim"), "keep");
    fs::create_symlink(tmp.file("victim"), tmp.file("planted"));
    // noFollow makes opening the link itself fail, so the file it points to is not written.
    EXPECT_ERROR(files::copyFile(tmp.file("dst"), tmp.file("planted"), {.noFollow = true}),
                 "open " + tmp.file("planted") + ": ");
    EXPECT_EQ(tu::readFile(tmp.file("victim")), "keep");
}

TEST(Files, WalkIsLexicalSkipsOnRequestAndNeverFollowsLinks) {
    tu::TempDir tmp;
    std::string root = tmp.file("root");
    for (const char* d : {"root/b", "root/a/deep", "root/skipme", "outside"}) fs::create_directories(tmp.file(d));
    for (const char* f : {"root/z.txt", "root/b/1", "root/a/deep/x", "root/skipme/hidden", "outside/secret"})
        tu::writeFile(tmp.file(f), f);
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("root/link"));
    ASSERT_EQ(::mkfifo(tmp.file("root/pipe").c_str(), 0600), 0);

    std::vector<std::string> seen;
    ASSERT_OK(files::walk(root, [&](const files::Entry& e) -> Result<files::Visit> {
        // A suffix for each kind: a slash for a folder, nothing for a regular file, a question
        // mark for a link or pipe. The root's own rel is a dot, hence ./ comes first.
        seen.push_back(e.rel + (e.dir ? "/" : e.regular ? "" : "?"));
        // skip keeps the walk out of a folder that has already been visited: skipme/ is listed
        // below, skipme/hidden is not.
        return e.rel == "skipme" ? files::Visit::skip : files::Visit::descend;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"./", "a/", "a/deep/", "a/deep/x", "b/", "b/1", "link?", "pipe?",
                                              "skipme/", "z.txt"}));

    // listFiles gives regular files as full paths and takes no skip, so skipme/hidden is here
    // while the link and the pipe are not.
    auto listed = files::listFiles(root);
    ASSERT_OK(listed);
    EXPECT_EQ(*listed,
              (std::vector<std::string>{root + "/a/deep/x", root + "/b/1", root + "/skipme/hidden", root + "/z.txt"}));

    // A failing visit ends the walk with its error.
    auto stopped = files::walk(root, [](const files::Entry& e) -> Result<files::Visit> {
        if (e.rel == "b") return fail("stop here");
        return files::Visit::descend;
    });
    EXPECT_ERROR(stopped, "stop here");
    EXPECT_ERROR(files::walk(tmp.file("missing"),
                             [](const files::Entry&) -> Result<files::Visit> { return files::Visit::descend; }),
                 "lstat " + tmp.file("missing") + ": No such file or directory");

    // The tree copy takes folders and regular files only.
    ASSERT_OK(files::copyTree(root, tmp.file("copy")));
    // Each file was written with its own relative path as content.
    EXPECT_EQ(tu::readFile(tmp.file("copy/a/deep/x")), "root/a/deep/x");
    // symlink_status looks at the entry itself; exists on the path alone would follow a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("copy/link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("copy/pipe"))));
}

TEST(Files, FoldersGetTheirModeWhateverTheUmask) {
    tu::TempDir tmp;
    ScopedUmask um(0);
    // The result is an error code, so false means success. A trailing slash is accepted.
    ASSERT_FALSE(files::createFolders(tmp.file("a/b/c/")));
    for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp.file(d)), 0755u) << d;
    // Existing folders are left as they are.
    ASSERT_EQ(::chmod(tmp.file("a").c_str(), 0700), 0);
    // Making a child must not reset the parent from 0700 to 0755.
    ASSERT_FALSE(files::createFolders(tmp.file("a/b2")));
    EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
    tu::writeFile(tmp.file("file"), "");
    // A file in the way gives not_a_directory, whether it is the last part of the path or a
    // parent.
    EXPECT_EQ(files::createFolders(tmp.file("file")), std::errc::not_a_directory);
    EXPECT_EQ(files::createFolders(tmp.file("file/sub")), std::errc::not_a_directory);
}
