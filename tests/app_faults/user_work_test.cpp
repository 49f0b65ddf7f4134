// What the user made stays as the user left it, through the real executable: a deleted project
// stays deleted, a second instance leaves the first one alone, and overlapping starts of one
// service never fail a job.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app_faults/fault_rig.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using namespace orvane;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool serviceAnswers(const AppProcess& app) {
    auto s = app.call("GetAIServicesStatus");
    return s.contains("result") && s["result"].value("qwen", "") == "running";
}

}  // namespace

TEST(UserWork, ProjectDeletedDuringARunningJobStaysDeletedAfterARestart) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    rig.setTTSScript(rig.heldTTSScript());
    std::string project, jobID;
    {
        AppProcess app = rig.start();
        project = app.result("CreateProject", {"Doomed", ""})["id"];
        jobID = app.result("QwenDesign", {project, "held", "Hello there.", json::object()});
        ASSERT_TRUE(waitFor([&] { return jobStatus(app, jobID) == "running"; }, 60s)) << app.err();
        auto deleted = app.call("DeleteProject", {project});
        ASSERT_TRUE(deleted.contains("result")) << deleted.dump() << "\n" << app.err();
        // Cancelled, and then gone with its project.
        auto after = jobStatus(app, jobID);
        EXPECT_TRUE(after == "cancelled" || after == "<missing>") << after;
        // The service answers now; nothing of the project may come of it.
        writeFile(rig.ttsGate(), "");
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(fs::exists(rig.at("workspace/" + project)));
        EXPECT_EQ(app.terminate().code, 0) << app.err();
    }
    EXPECT_FALSE(fs::exists(rig.at("workspace/" + project)));
    AppProcess again = rig.start();
    auto projects = again.result("ListProjects");
    EXPECT_TRUE(projects.is_null() || projects.empty()) << projects.dump() << "\n" << again.err();
    EXPECT_FALSE(fs::exists(rig.at("workspace/" + project)));
}

// A second start (from the menu, say) touches nothing and shows the first instead: in browser
// mode the first opens a new page on its launch URL.
TEST(UserWork, SecondInstanceOnTheSameFolderShowsTheFirstAndTouchesNothing) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    fs::create_directories(rig.at("bin"));
    writeFile(rig.at("bin/xdg-open"), "#!/bin/sh\ncat \"$1\" >> '" + rig.at("opened") + "'\n");
    fs::permissions(rig.at("bin/xdg-open"), fs::perms::owner_all);
    std::string path = rig.at("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    AppProcess first = rig.start({"PATH=" + path});
    ASSERT_TRUE(waitFor([&] { return serviceAnswers(first); }, 60s)) << first.err();
    auto services = rig.servicePids();
    ASSERT_EQ(services.size(), 1u);

    osexec::Command second;
    second.program = ORVANE_BINARY;
    second.args = {"--browser", "--no-open"};
    second.dir = rig.dir.path();
    second.env = osexec::mergeEnvironment(osexec::currentEnvironment(),
                                          {"XDG_CONFIG_HOME=" + rig.dir.path(), "VS_DEV=1",
                                           "DISPLAY=", "WAYLAND_DISPLAY=", "ORVANE_QWEN_URL=" + rig.ttsURL()});
    second.out = osexec::Stdio::pipe;
    second.err = osexec::Stdio::pipe;
    auto ran = osexec::run(orvane::Context::background(), second);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code, 0);
    std::string said = ran->out + ran->err;
    EXPECT_NE(
        said.find(fmt::format("Orvane is already running (pid {}) at http://127.0.0.1:{}", first.pid(), first.port())),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("Showing the running Orvane instead"), std::string::npos) << said;
    // The page the first one opened leads to its own launch URL.
    ASSERT_TRUE(waitFor([&] { return fs::exists(rig.at("opened")); }, 10s)) << first.err();
    EXPECT_NE(readFile(rig.at("opened")).find(fmt::format("http://127.0.0.1:{}/?token=", first.port())),
              std::string::npos)
        << readFile(rig.at("opened"));
    EXPECT_EQ(said.find("SQLite database connected"), std::string::npos) << said;
    EXPECT_EQ(said.find("KILLING"), std::string::npos) << said;

    // The first instance and its service are as they were.
    std::this_thread::sleep_for(3s);  // a watcher cycle of the first instance
    EXPECT_EQ(rig.servicePids(), services);
    EXPECT_TRUE(serviceAnswers(first));
    EXPECT_EQ(first.terminate().code, 0) << first.err();
}

// A Start click while a job makes the service ready and the watcher recovers it: one process,
// and the job completes.
TEST(UserWork, OverlappingStartsOfOneServiceMakeOneProcessAndNoFailedJob) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    rig.installQwen();
    AppProcess app = rig.start();
    ASSERT_TRUE(waitFor([&] { return serviceAnswers(app); }, 60s)) << app.err();
    std::string project = app.result("CreateProject", {"Starts", ""})["id"];
    ASSERT_TRUE(app.call("StopPlugin", {"qwen"}).contains("result"));
    ASSERT_TRUE(waitFor([&] { return rig.servicePids().empty(); }, 10s));

    std::string jobID = app.result("QwenDesign", {project, "overlap", "Hello there.", json::object()});
    auto click1 = std::async(std::launch::async, [&] { return app.call("StartPlugin", {"qwen"}); });
    auto click2 = std::async(std::launch::async, [&] { return app.call("StartPlugin", {"qwen"}); });
    EXPECT_TRUE(click1.get().contains("result"));
    EXPECT_TRUE(click2.get().contains("result"));
    ASSERT_TRUE(waitFor([&] { return jobStatus(app, jobID) == "completed"; }, 120s)) << jobStatus(app, jobID) << "\n"
                                                                                     << app.err();
    std::this_thread::sleep_for(7s);  // past the watcher's recovery delay
    EXPECT_EQ(rig.servicePids().size(), 1u);
    EXPECT_EQ(app.err().find("process already running"), std::string::npos) << app.err();
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}
