// A disk that takes no more: the application runs with a file size limit (RLIMIT_FSIZE, with
// SIGXFSZ ignored, so writes past it fail with EFBIG as they would with ENOSPC). Every operation
// that writes a large file fails with a clear error, leaves no partial file behind and no row
// that points at a missing file.

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app_faults/fault_rig.h"
#include "osexec/osexec.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kLimitKiB = 4096;

// Every regular file under root, but the database's own files and the dump and description an
// export writes into the project folder (and leaves there) before it zips it.
std::set<std::string> filesUnder(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string name = it->path().filename().string();
        if (name.starts_with("voice_cloner.db") || name == "backup.sql" || name == "project.json") continue;
        out.insert(it->path().string());
    }
    return out;
}

// Noise, so that an archive of it is as large as the recording.
void noiseWav(const std::string& path, int seconds) {
    orvane::osexec::Command cmd;
    cmd.program = "sox";
    cmd.args = {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", std::to_string(seconds), "whitenoise"};
    auto r = orvane::osexec::run(orvane::Context::background(), cmd);
    ASSERT_TRUE(r && r->status.success()) << path;
}

std::string errorOf(const json& answer) { return answer.value("error", "<no error: " + answer.dump() + ">"); }

}  // namespace

TEST(FullDisk, LargeWritesFailCleanlyAndLeaveNothingBehind) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    TempDir out;
    noiseWav(out.file("big.wav"), 40);    // about 7 MiB: over the limit
    noiseWav(out.file("part1.wav"), 20);  // about 3.4 MiB each: under it
    noiseWav(out.file("part2.wav"), 20);
    writeFile(rig.at("dialogs.json"), json::array({{{"path", out.file("big-backup.zip")}}}).dump());
    fs::create_directories(out.file("saved"));
    const std::vector<std::string> env = {"ORVANE_DIALOG_SCRIPT=" + rig.at("dialogs.json")};

    // A backup holding a recording over the limit, made while there is room.
    {
        AppProcess app = rig.start(env);
        std::string big = app.result("CreateProject", {"Big", ""})["id"];
        ASSERT_TRUE(app.call("UploadAudio", {big, out.file("big.wav")}).contains("result")) << app.err();
        auto exported = app.call("ExportProjectBackup", {big});
        ASSERT_TRUE(exported.contains("result")) << exported.dump();
        ASSERT_TRUE(app.call("DeleteProject", {big}).contains("result"));
        EXPECT_EQ(app.terminate().code, 0) << app.err();
    }
    writeFile(rig.at("dialogs.json"),
              json::array({{{"path", out.file("saved/backup.zip")}}, {{"path", out.file("big-backup.zip")}}}).dump());

    auto limited = env;
    limited.push_back("LSAN_OPTIONS=suppressions=" ORVANE_TEST_FIXTURES "/lsan-libarchive-zip.supp");
    AppProcess app = rig.start(limited, "trap '' XFSZ\nulimit -f " + std::to_string(kLimitKiB));
    std::string project = app.result("CreateProject", {"Small", ""})["id"];
    const std::string workspace = rig.at("workspace");
    auto baseline = filesUnder(workspace);

    // Upload.
    auto upload = app.call("UploadAudio", {project, out.file("big.wav")});
    EXPECT_NE(errorOf(upload).find("File too large"), std::string::npos) << errorOf(upload);
    EXPECT_EQ(filesUnder(workspace), baseline);
    EXPECT_EQ(app.result("ListAudio", {project}).size(), 0u);

    // Export: two recordings that fit make an archive that does not.
    for (const char* part : {"part1.wav", "part2.wav"})
        ASSERT_TRUE(app.call("UploadAudio", {project, out.file(part)}).contains("result")) << app.err();
    baseline = filesUnder(workspace);
    auto exported = app.call("ExportProjectBackup", {project});
    EXPECT_NE(errorOf(exported).find("File too large"), std::string::npos) << errorOf(exported);
    EXPECT_TRUE(filesUnder(out.file("saved")).empty()) << *filesUnder(out.file("saved")).begin();
    EXPECT_EQ(filesUnder(workspace), baseline);

    // Generation output.
    rig.setTTSScript(FaultRig::ttsAnswer({{{"result_wav_bytes", 6 << 20}}}));
    std::string jobID = app.result("QwenDesign", {project, "big", "A long text.", json::object()});
    json job;
    ASSERT_TRUE(waitFor(
        [&] {
            job = findJob(app, jobID);
            return !job.is_null() && (job["Status"] == "failed" || job["Status"] == "completed");
        },
        60s))
        << app.err();
    EXPECT_EQ(job["Status"], "failed");
    EXPECT_NE(job["Error"].value("String", "").find("File too large"), std::string::npos) << job.dump();
    EXPECT_EQ(filesUnder(workspace), baseline);
    EXPECT_EQ(app.result("ListGenerated", {project}).size(), 0u);

    // Backup import.
    auto projects = app.result("ListProjects");
    auto imported = app.call("ImportProjectBackup");
    EXPECT_NE(errorOf(imported).find("File too large"), std::string::npos) << errorOf(imported);
    EXPECT_EQ(app.result("ListProjects"), projects);
    EXPECT_EQ(filesUnder(workspace), baseline);

    // Every recording the database lists is there, whole.
    for (const auto& a : app.result("ListAudio", {project}))
        EXPECT_TRUE(fs::exists(a.value("path", a.value("Path", "")))) << a.dump();
    std::printf("upload: %s\nexport: %s\ngeneration: %s\nimport: %s\n", errorOf(upload).c_str(),
                errorOf(exported).c_str(), job["Error"].value("String", "").c_str(), errorOf(imported).c_str());
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}
