// What a service is started with, from the installed runtime and the settings as plain values.

#include <gtest/gtest.h>

#include "service/launch_planner.h"

namespace orvane::service {
namespace {

// The whole list is compared, so the order counts too: both ffmpeg names, then PATH, then the
// three model variables.
TEST(LaunchPlanner, ServiceVariables) {
    const ModelChoice models{.whisper = "base", .qwenClone = "Clone-Base", .qwenCustom = "Custom-Voice"};
    const std::vector<std::string> modelVars = {"WHISPER_MODEL=base", "QWEN_MODEL=Clone-Base",
                                                "QWEN_CUSTOM_MODEL=Custom-Voice"};
    struct Case {
        const char* what;
        std::string root, workingDir, inheritedPath;
        std::string ffmpeg, path;
    };
    // The root is also normalised: "rt/../runtime" under /home/u becomes /home/u/runtime for
    // ffmpeg and plain runtime for sox. With no working folder there is nothing to join, so ffmpeg
    // stays relative. An empty inherited PATH still leaves the separating colon at the end.
    const std::vector<Case> cases = {
        {"absolute root", "/opt/rt", "/home/u", "/usr/bin:/bin", "/opt/rt/ffmpeg/ffmpeg",
         "/opt/rt/ffmpeg:/opt/rt/sox:/usr/bin:/bin"},
        // The services change folder: ffmpeg is named from the working folder; the tool folders
        // on PATH stay relative to it.
        {"relative root", "rt/../runtime", "/home/u", "/bin", "/home/u/runtime/ffmpeg/ffmpeg",
         "/home/u/runtime/ffmpeg:runtime/sox:/bin"},
        {"working folder unknown", "runtime", "", "/bin", "runtime/ffmpeg/ffmpeg", "runtime/ffmpeg:runtime/sox:/bin"},
        {"no inherited PATH", "/opt/rt", "/", "", "/opt/rt/ffmpeg/ffmpeg", "/opt/rt/ffmpeg:/opt/rt/sox:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> want = {"FFMPEG_PATH=" + c.ffmpeg, "FFMPEG_BINARY=" + c.ffmpeg, "PATH=" + c.path};
        want.insert(want.end(), modelVars.begin(), modelVars.end());
        EXPECT_EQ(serviceVariables(c.root, c.workingDir, c.inheritedPath, models), want);
    }
}

// An entry is relative to the services folder under the install root: /opt/rt, services and
// qwen/server.py give /opt/rt/services/qwen/server.py. The interpreter is taken from the manifest
// as it stands.
TEST(LaunchPlanner, PlanFromTheInstalledRuntime) {
    installer::InstalledManifest rt;
    rt.InstallRoot = "/opt/rt";
    rt.Plugins["qwen"] = {.Python = "/opt/rt/venv_qwen/bin/python", .Entry = "qwen/server.py", .Port = 12804};
    rt.Plugins["whisper"] = {.Python = "/opt/rt/venv_whisper/bin/python", .Entry = "whisper/server.py", .Port = 12805};
    struct Case {
        std::string name;
        std::string python, script;  // empty script: refused
        std::int64_t port = 0;
    };
    const std::vector<Case> cases = {
        {"qwen", "/opt/rt/venv_qwen/bin/python", "/opt/rt/services/qwen/server.py", 12804},
        {"whisper", "/opt/rt/venv_whisper/bin/python", "/opt/rt/services/whisper/server.py", 12805},
        {"rvc", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single made-up variable is enough to show that the environment is passed into the plan
        // unchanged.
        auto plan = planLaunch(rt, c.name, {"A=1"});
        if (c.script.empty()) {
            // Must hold before error() is read; the loop then moves on, as a refused plan has no
            // fields to compare.
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message(), "plugin not found in runtime: " + c.name);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(plan->python, c.python);
        EXPECT_EQ(plan->script, c.script);
        EXPECT_EQ(plan->servicesDir, "/opt/rt/services");
        EXPECT_EQ(plan->port, c.port);
        EXPECT_EQ(plan->env, std::vector<std::string>{"A=1"});
    }
}

}  // namespace
}  // namespace orvane::service
