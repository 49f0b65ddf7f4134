// A runtime damaged between two runs (a plugin's venv deleted, the installed-runtime manifest
// truncated): the next start says so in the plugin's row, and installing the plugin mends it.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app_faults/fault_rig.h"

using namespace std::chrono_literals;
using namespace orvane::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Installs qwen from the page, checks that it runs and that a job goes through it.
void installAndUse(const AppProcess& app, const std::string& project) {
    // The row is read straight after this call with no polling, so the answer has to arrive only
    // once the installation is over, hence the 180 s limit.
    auto installed = app.call("InstallPlugin", {"qwen"}, 180s);
    ASSERT_TRUE(installed.contains("result")) << installed.dump() << "\n" << app.err();
    auto row = findPlugin(app, "qwen");
    EXPECT_EQ(row["InstallStatus"], "installed");
    EXPECT_EQ(row["Installed"], true);
    // The service comes up separately from the install answer, so its state is polled before a job
    // is queued. A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(waitFor([&] { return app.result("GetAIServicesStatus").value("qwen", "") == "running"; }, 60s))
        << app.result("GetAIServicesStatus").dump() << "\n"
        << app.err();
    std::string job = app.result("QwenDesign", {project, "t", "Hello.", json::object()});
    EXPECT_TRUE(waitFor([&] { return findJob(app, job).value("Status", "") == "completed"; }, 60s))
        << findJob(app, job).dump() << "\n"
        << app.err();
}

}  // namespace

TEST(DamagedRuntime, DeletedVenvAndTruncatedManifestAreReportedAndMendedByInstalling) {
    if (!fs::exists(kPython)) GTEST_SKIP() << "python3.11 missing";
    FaultRig rig;
    const std::string manifest = rig.installRoot() + "/runtime_manifest.json";
    std::string project;
    {
        AppProcess app = rig.start();
        // The rig starts without an installed runtime. write_runtime_manifest is the last base
        // install step, so the file's presence means the base is ready for the plugin.
        ASSERT_TRUE(waitFor([&] { return fs::exists(manifest); }, 60s)) << app.err();
        project = app.result("CreateProject", {"Damage", ""})["id"];
        installAndUse(app, project);
        EXPECT_EQ(app.terminate().code, 0) << app.err();
    }
    // Without this check, a venv created elsewhere would turn the first case's remove_all into a
    // silent no-op.
    ASSERT_TRUE(fs::exists(rig.installRoot() + "/venv_qwen"));

    struct Case {
        const char* what;
        std::function<void()> damage;
        // Compared in full with the row's LastError, so rewording the message breaks the test.
        std::string error;
    };
    std::vector<Case> cases = {
        {"venv deleted", [&] { fs::remove_all(rig.installRoot() + "/venv_qwen"); },
         "python of plugin qwen not found: workspace/runtime/venv_qwen/bin/python; install the plugin again"},
        {"manifest truncated",
         [&] {
             std::string text = readFile(manifest);
             // Half of a JSON object lacks its closing brace and cannot parse; the expected error
             // treats that like a manifest without the plugin.
             writeFile(manifest, text.substr(0, text.size() / 2));
         },
         "plugin qwen missing in runtime manifest; install the plugin again"},
    };
    // The cases share one rig: each ends with a reinstall and a clean exit, so the next damages a
    // working runtime while no application is running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        AppProcess app = rig.start();
        // Declared outside the lambda so that the last polled row serves the failure message and
        // the checks below.
        json row;
        ASSERT_TRUE(waitFor(
            [&] {
                row = findPlugin(app, "qwen");
                return row.value("InstallStatus", "") == "failed";
            },
            60s))
            << row.dump() << "\n"
            << app.err();
        EXPECT_EQ(row["Installed"], false);
        EXPECT_EQ(row["LastError"]["String"], c.error);
        EXPECT_EQ(app.result("GetAIServicesStatus").value("qwen", ""), "stopped");
        installAndUse(app, project);
        EXPECT_EQ(app.terminate().code, 0) << app.err();
    }
}
