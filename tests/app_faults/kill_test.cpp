// The application or its TTS service killed outright in the middle of work, and what the next
// start (or the watcher) makes of it.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app_faults/fault_rig.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(KillDuringWork, GenerationJobIsFailedAtTheNextStart) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    rig.setTTSScript(rig.heldTTSScript());
    std::string jobID;
    {
        AppProcess app = rig.start();
        std::string project = app.result("CreateProject", {"Kill", ""})["id"];
        jobID = app.result("QwenDesign", {project, "held", "Hello there.", json::object()});
        ASSERT_TRUE(waitFor([&] { return jobStatus(app, jobID) == "running"; }, 60s)) << jobStatus(app, jobID) << "\n"
                                                                                      << app.err();
        app.kill9();
    }
    AppProcess again = rig.start();
    auto job = findJob(again, jobID);
    ASSERT_FALSE(job.is_null()) << again.err();
    EXPECT_EQ(job["Status"], "failed");
    EXPECT_EQ(job["Error"]["String"], "Application restarted while job was running");
    // The service the killed process left behind is replaced, and the queue works again.
    rig.setTTSScript(FaultRig::defaultTTSScript());
    std::string project = again.result("ListProjects")[0]["id"];
    std::string next = again.result("QwenDesign", {project, "after", "Hello again.", json::object()});
    EXPECT_TRUE(waitFor([&] { return jobStatus(again, next) == "completed"; }, 120s)) << jobStatus(again, next) << "\n"
                                                                                      << again.err();
    EXPECT_EQ(again.terminate().code, 0) << again.err();
}

TEST(KillDuringWork, PluginInstallIsNotLeftInstallingAndCanBeRetried) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    {
        AppProcess app = rig.start();
        // The base installation at first start completes before the plugin's is asked for.
        ASSERT_TRUE(waitFor([&] { return fs::exists(rig.installRoot() + "/runtime_manifest.json"); }, 60s))
            << app.err();
        writeFile(rig.venvGate(), "");
        auto install = std::async(std::launch::async, [&] { return app.call("InstallPlugin", {"qwen"}, 120s); });
        ASSERT_TRUE(waitFor([&] { return fs::exists(rig.venvEntered()); }, 60s)) << app.err();
        EXPECT_EQ(findPlugin(app, "qwen")["InstallStatus"], "installing");
        app.kill9();
        install.wait();
    }
    fs::remove(rig.venvGate());  // the orphaned step gives up

    AppProcess again = rig.start();
    auto row = findPlugin(again, "qwen");
    ASSERT_FALSE(row.is_null()) << again.err();
    EXPECT_EQ(row["InstallStatus"], "failed");
    EXPECT_EQ(row["Installed"], false);
    EXPECT_EQ(row["LastError"]["String"], "Application closed while the plugin was being installed");

    auto retried = again.call("InstallPlugin", {"qwen"}, 180s);
    EXPECT_TRUE(retried.contains("result")) << retried.dump() << "\n" << again.err();
    row = findPlugin(again, "qwen");
    EXPECT_EQ(row["InstallStatus"], "installed");
    EXPECT_EQ(row["Installed"], true);
    EXPECT_EQ(row["LastError"]["String"], "");
    EXPECT_TRUE(waitFor([&] { return again.result("GetAIServicesStatus").value("qwen", "") == "running"; }, 60s))
        << again.result("GetAIServicesStatus").dump();
    EXPECT_EQ(again.terminate().code, 0) << again.err();
}

TEST(KillDuringWork, TTSServiceKilledFailsTheJobAndIsBroughtBackForTheNext) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    rig.setTTSScript(rig.heldTTSScript());
    AppProcess app = rig.start();
    std::string project = app.result("CreateProject", {"Service", ""})["id"];
    std::string jobID = app.result("QwenDesign", {project, "held", "Hello there.", json::object()});
    // The request has reached the service and is waiting there.
    ASSERT_TRUE(waitFor(
        [&] {
            return fs::exists(rig.at("tts-record.jsonl")) &&
                   readFile(rig.at("tts-record.jsonl")).find("/design") != std::string::npos;
        },
        60s))
        << app.err();
    auto before = rig.servicePids();
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);

    ASSERT_TRUE(waitFor([&] { return jobStatus(app, jobID) == "failed"; }, 30s)) << jobStatus(app, jobID);
    std::string error = findJob(app, jobID)["Error"]["String"];
    EXPECT_TRUE(error.starts_with("Post \"" + rig.ttsURL() + "/design\": ")) << error;

    // The watcher starts a new process, and the next job goes through it.
    ASSERT_TRUE(waitFor(
        [&] {
            auto now = rig.servicePids();
            return now.size() == 1 && now[0] != before[0] &&
                   app.result("GetAIServicesStatus").value("qwen", "") == "running";
        },
        60s))
        << app.result("GetAIServicesStatus").dump() << " pids " << rig.servicePids().size() << "\n"
        << app.err() << app.out();
    rig.setTTSScript(FaultRig::defaultTTSScript());
    std::string next = app.result("QwenDesign", {project, "after", "Hello again.", json::object()});
    EXPECT_TRUE(waitFor([&] { return jobStatus(app, next) == "completed"; }, 60s)) << jobStatus(app, next) << "\n"
                                                                                   << app.err();
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}
