/*
 * Tests the plugin, settings and statistics services against a real database and, for plugins,
 * real installs and child processes. PluginRig starts from a runtime without plugins and supplies
 * an AI-source folder and manifest, so that InstallPlugin has to produce what EngineRig otherwise
 * writes by hand. Results are checked where they surface: the returned error, the plugin's row,
 * the recorded events, the files on disk and the fake service's own state. The engine and the
 * plugin service share one emitter, so events are picked out by channel. Starts and downloads
 * finish in the background, which is why the tests wait or shut down before reading an outcome.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "service/plugin_service.h"
#include "service/settings_service.h"
#include "service/stats_service.h"
#include "service_engine/engine_rig.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
using orvane::testing::EngineRig;
using orvane::testing::waitFor;
using orvane::testing::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keeps the order of emission. A field the payload lacks becomes empty or zero, so tests can also
// check that something was not sent.
std::vector<installer::Event> eventsOn(const orvane::testing::RecordingEmitter& e, const std::string& channel) {
    std::vector<installer::Event> out;
    for (const auto& [ch, p] : e.events()) {
        if (ch != channel) continue;
        installer::Event ev;
        ev.Step = p.value("step", "");
        ev.State = p.value("status", "");
        ev.Progress = p.value("progress", 0);
        ev.Message = p.value("message", "");
        ev.LogLine = p.value("logLine", "");
        out.push_back(ev);
    }
    return out;
}

// A base runtime installed with no plugin, an AI-source folder whose manifest defines "qwen"
// (and, when asked, "whisper"), and the plugin service over them.
struct PluginRig : EngineRig {
    json manifest;
    // Built after the base class, whose constructor has already created the engine, and destroyed
    // before the base resets it.
    service::PluginService service{plugins, settings, ai(), install(), *engine};

    // The empty list is spelled out because the base's default would install qwen up front.
    PluginRig() : EngineRig(std::vector<std::string>{}) {
        // The base loop ran over no names, so the port is chosen here; writeService and the
        // manifest below both read it from the map.
        ports["qwen"] = orvane::testing::freePort();
        // The script goes into the AI-source folder, not the installed runtime, so a running
        // service proves that the install copied it.
        writeService("qwen", ai("services"));
        // The base run's interpreter, handing over to the system's.
        fs::create_directories(install("python311/bin"));
        // exec keeps the same process, so the pid and signals belong to the interpreter itself,
        // and the quoted "$@" passes the arguments on unsplit.
        writeFile(install("python311/bin/python3"), "#!/bin/sh\nexec /usr/bin/python3.11 \"$@\"\n");
        fs::permissions(install("python311/bin/python3"), fs::perms::owner_all);
        // Both requirement lists and the base steps are empty, so an install comes down to its
        // three plugin steps. The bundle names stand for no files made here. whisper is left out,
        // which is what lets a test have it refused.
        manifest = {
            {"runtime_version", "1.0.0"},
            {"platforms", {{"linux-amd64", {{"ffmpeg_bundle", "f.zip"}, {"sox_bundle", "s.zip"}}}}},
            {"python_bundles", {{"3.11", {{"linux-amd64", "p.tar.gz"}}}}},
            {"plugins",
             {{"qwen",
               {{"python", "3.11"},
                {"venv_path", "venv_qwen"},
                {"requirements", {{"cpu", json::array()}, {"gpu", json::array()}}},
                {"service", {{"entry", "qwen/server.py"}, {"port", ports["qwen"]}}}}}}},
            {"pip", {{"upgrade", false}, {"flags", json::array()}}},
            {"base_install_steps", json::array()},
            {"plugin_install_steps", {"create_venv", "install_services", "write_runtime_manifest"}},
        };
        // A test that edits manifest has to call this again, as the service works from the file
        // and not from this object.
        writeManifest();
        service.SetEmitter(&events);
    }
    void writeManifest() {
        fs::create_directories(ai("installer/manifest"));
        writeFile(ai("installer/manifest/runtime.json"), manifest.dump(2));
    }
};

}  // namespace

TEST(PluginInstall, InstallStartsTheServiceAndRefusalsLeaveRowsAlone) {
    PluginRig rig;
    auto ctx = Context::background();

    // Not in the runtime manifest: refused before the row is touched.
    EXPECT_ERROR(rig.service.InstallPlugin(ctx, "whisper", "cpu"), "plugin not defined in runtime manifest: whisper");
    EXPECT_EQ(rig.plugins.GetByName("whisper")->InstallStatus, "not_installed");
    // rvc has neither a row nor a manifest entry; the database's error shows that the row is
    // looked up first.
    EXPECT_ERROR(rig.service.InstallPlugin(ctx, "rvc", "cpu"), "sql: no rows in result set");
    EXPECT_ERROR(rig.service.EnablePlugin(ctx, "qwen"), "plugin not installed");

    ASSERT_OK(rig.service.InstallPlugin(ctx, "qwen", "cpu"));
    // A copy of the row as it is now; later changes show only after another GetByName.
    auto row = *rig.plugins.GetByName("qwen");
    EXPECT_TRUE(row.Installed);
    EXPECT_TRUE(row.Enabled);
    EXPECT_EQ(row.InstallStatus, "installed");
    EXPECT_EQ(row.VenvPath.String, rig.install("venv_qwen"));
    EXPECT_EQ(row.LastError, NullString::of(""));
    // The venv's interpreter runs the copied service script.
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));
    auto argv = rig.state("qwen")->at("env");
    auto installed = installer::ParseInstalledManifest(orvane::testing::readFile(rig.install("runtime_manifest.json")));
    ASSERT_TRUE(installed);
    // The port travels from the source manifest into the installed one, where the engine finds it.
    // A mismatch would have the engine ask on a port the service does not use.
    EXPECT_EQ(installed->Plugins.at("qwen").Port, rig.ports["qwen"]);
    auto progress = eventsOn(rig.events, "plugin_install_event");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().Step, "write_runtime_manifest");
    EXPECT_EQ(progress.back().State, "completed");

    // The live phase shows in the listing, as the front-end's text, while the stored row says
    // otherwise; the row is the supervisor's, and its next cycle stores the phase it sees.
    ASSERT_OK(rig.plugins.UpdateRuntimeStatus("qwen", "failed"));
    auto listed = rig.service.ListPlugins(ctx);
    ASSERT_TRUE(listed);
    // whisper is listed as well, though the runtime manifest does not define it: the listing
    // follows the rows, not the manifest.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].Name, "whisper");
    EXPECT_EQ((*listed)[0].ServiceStatus, "stopped");
    EXPECT_EQ((*listed)[1].ServiceStatus, "loading");
    EXPECT_EQ(rig.row("qwen"), "failed");
    // One supervisor cycle is run by hand, so the test does not depend on when a tick falls.
    rig.engine->watchCycle();
    auto stored = rig.row("qwen");
    // Either phase is right, since the service may have begun to answer between the listing and
    // this cycle.
    EXPECT_TRUE(stored == "loading" || stored == "running") << stored;

    EXPECT_ERROR(rig.service.InstallPlugin(ctx, "qwen", "cpu"), "plugin already installed");
    // The refusal must not pass through the failure path, which would mark a working plugin as
    // failed.
    EXPECT_EQ(rig.plugins.GetByName("qwen")->InstallStatus, "installed");

    // Enabling an enabled plugin starts nothing, even with its service stopped.
    ASSERT_OK(rig.engine->StopPlugin(ctx, "qwen"));
    ASSERT_OK(rig.service.EnablePlugin(ctx, "qwen"));
    // That nothing happens cannot be polled for, so the test gives a wrong start time to show
    // itself. The count of 1 is the start made by the install.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.starts("qwen"), 1);
    EXPECT_TRUE(rig.engine->RunningServices().empty());

    // Uninstall removes the venv and resets the row; the enabled flag stays.
    ASSERT_OK(rig.service.UninstallPlugin("qwen"));
    EXPECT_FALSE(fs::exists(rig.install("venv_qwen")));
    // Read again, because the earlier copy still holds the installed values.
    row = *rig.plugins.GetByName("qwen");
    EXPECT_FALSE(row.Installed);
    EXPECT_EQ(row.InstallStatus, "not_installed");
    EXPECT_EQ(row.VenvPath.String, "");
    ASSERT_OK(rig.service.UninstallPlugin("qwen"));  // nothing left to do
}

TEST(PluginInstall, FailedRunRecordsTheErrorOnTheRow) {
    PluginRig rig;
    // The first step is a valid one, so the run gets under way and fails in the middle; without
    // create_venv there is no venv path to record either.
    rig.manifest["plugin_install_steps"] = {"install_services", "unpack_models"};
    rig.writeManifest();
    auto s = rig.service.InstallPlugin(Context::background(), "qwen", "cpu");
    EXPECT_ERROR(s, "unknown plugin step: unpack_models");
    auto row = *rig.plugins.GetByName("qwen");
    EXPECT_FALSE(row.Installed);
    EXPECT_FALSE(row.Enabled);
    EXPECT_EQ(row.InstallStatus, "failed");
    EXPECT_EQ(row.VenvPath.String, "");
    // The row carries the same text the caller got, so the cause can still be shown later.
    EXPECT_EQ(row.LastError, NullString::of("unknown plugin step: unpack_models"));
    EXPECT_EQ(rig.starts("qwen"), 0);

    // A broken runtime manifest: its error, and the row as it was.
    writeFile(rig.ai("installer/manifest/runtime.json"), "{");
    auto broken = rig.service.InstallPlugin(Context::background(), "qwen", "cpu");
    ASSERT_FALSE(broken);
    // Only the prefix is fixed by the service; the rest is the JSON parser's own wording.
    EXPECT_TRUE(broken.error().message().starts_with("parse manifest: ")) << broken.error().message();
    // Still the status left by the first run: a manifest that cannot be parsed stops the install
    // before it writes to the row.
    EXPECT_EQ(rig.plugins.GetByName("qwen")->InstallStatus, "failed");
}

// A GPU install asks the venv whether its torch reaches the GPU (the real check script, over the
// torch stand-in, which STANDIN_CUDA gives a device or none) and refuses a CPU-only result unless
// the user chose to continue on the CPU.
TEST(PluginInstall, GpuInstallVerifiesThatTheVenvReachesTheGpu) {
    struct Case {
        const char* what;
        const char* device;  // STANDIN_CUDA
        const char* choice;  // the continue_on_cpu setting
        bool installed;
        // For a refused install this is the complete error, compared as a whole. For a successful
        // one it is searched for in the log, so the last case can stop in the middle of the
        // sentence.
        std::string said;  // in the last error or in the install's log lines
    };
    const std::string noDevice = "torch 2.5.1+cu121: it is built for CUDA 12.1 but sees no usable device";
    std::vector<Case> cases = {
        {"a device", "bf16:8192", "0", true, "✔ GPU ready: torch 2.5.1+cu121 on Stand-in GPU"},
        {"no device", "", "0", false,
         "the GPU is not usable from the qwen environment (" + noDevice +
             " (driver missing or too old)); check \"Continue on the CPU\" to install it for the CPU"},
        {"no device, CPU chosen", "", "1", true, "⚠ The GPU is not usable (" + noDevice},
    };
    ::setenv("PYTHONPATH", ORVANE_SOURCE_DIR "/ai/tests/standins", 1);
    // PYTHONPATH and STANDIN_CUDA are set in the test process and inherited by the interpreter the
    // install starts. They would reach later tests as well, so both are unset after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case; on a shared one the second install would be refused because the
        // first had succeeded.
        PluginRig rig;
        // The target folder already exists, because the rig wrote its qwen script below it.
        fs::copy_file(ORVANE_SOURCE_DIR "/ai/services/check_gpu.py", rig.ai("services/check_gpu.py"));
        ::setenv("STANDIN_CUDA", c.device, 1);
        // Stored before the install, which reads the choice while it runs.
        ASSERT_OK(rig.settings.Set(service::kContinueOnCPUSetting, c.choice));
        auto s = rig.service.InstallPlugin(Context::background(), "qwen", "gpu");
        auto row = *rig.plugins.GetByName("qwen");
        EXPECT_EQ(row.Installed, c.installed);
        // All log lines in one string, so a failed search prints the whole install log.
        std::string lines;
        for (const auto& e : eventsOn(rig.events, "plugin_install_event")) lines += e.LogLine + "\n";
        if (c.installed) {
            EXPECT_OK(s);
            EXPECT_NE(lines.find(c.said), std::string::npos) << lines;
            EXPECT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));
        } else {
            EXPECT_ERROR(s, c.said);
            EXPECT_EQ(row.InstallStatus, "failed");
            EXPECT_EQ(row.LastError, NullString::of(c.said));
            EXPECT_EQ(rig.starts("qwen"), 0);
        }
    }
    ::unsetenv("STANDIN_CUDA");
    ::unsetenv("PYTHONPATH");
}

// The model download: the script's lines become events, its end an outcome and a setting.
TEST(ModelDownload, ScriptLinesBecomeEventsAndTheOutcomeIsReported) {
    struct Case {
        const char* what;
        std::string exitCode;
        std::string outcome;
        std::string setting;
    };
    for (const Case& c : {Case{"success", "0", "All models downloaded", "1"},
                          Case{"failure", "1", "Download failed: exit status 1", "0"}}) {
        SCOPED_TRACE(c.what);
        PluginRig rig;
        // Just what the download needs, an interpreter in the qwen venv and the preload script,
        // put in place without running an install.
        fs::create_directories(rig.install("venv_qwen/bin"));
        writeFile(rig.install("venv_qwen/bin/python"), "#!/bin/sh\nexec /usr/bin/python3.11 \"$@\"\n");
        fs::permissions(rig.install("venv_qwen/bin/python"), fs::perms::owner_all);
        // The script prints one line for each way of being read: valid progress and log objects,
        // plain text, an empty line, an unknown type, a progress of the wrong type and an overlong
        // line. stdout is flushed and followed by a pause before stderr is used; the two are
        // separate streams, and without the gap their order in the events would not be fixed.
        writeFile(rig.install("services/preload_models.py"),
                  "import json, os, sys\n"
                  "print(json.dumps({'type': 'progress', 'progress': 40, 'step': 'Fetching Base'}))\n"
                  "print(json.dumps({'type': 'log', 'message': 'symlinks ' + os.environ['HF_HUB_DISABLE_SYMLINKS']"
                  " + os.environ['HF_HUB_DISABLE_SYMLINKS_WARNING']}))\n"
                  "print('plain text from ' + os.path.basename(os.getcwd()))\n"
                  "print('')\n"
                  "print(json.dumps({'type': 'metrics', 'message': 'dropped'}))\n"
                  "print(json.dumps({'type': 'progress', 'progress': '40'}))\n"
                  "print('x' * 70000)\n"
                  "sys.stdout.flush()\n"
                  "import time; time.sleep(0.5)\n"
                  "print(json.dumps({'type': 'log', 'message': 'on stderr'}), file=sys.stderr)\n"
                  "sys.exit(" +
                      c.exitCode + ")\n");
        ASSERT_OK(rig.service.DownloadQwenModels(Context::background()));
        // The call returns while the script still runs. The outcome is the last event, and none of
        // the script's own messages begins with "All" or "Download".
        ASSERT_TRUE(waitFor([&] {
            auto ev = eventsOn(rig.events, "plugin_install_event");
            return !ev.empty() && (ev.back().Message.starts_with("All") || ev.back().Message.starts_with("Download"));
        }));
        std::vector<std::pair<int, std::string>> got;
        for (const auto& e : eventsOn(rig.events, "plugin_install_event")) {
            // The script's "step" text arrives as the message. The event's own step and status
            // stay empty, so a download cannot be taken for an install step on the channel they
            // share.
            EXPECT_EQ(e.Step, "");
            EXPECT_EQ(e.State, "");
            // Long messages are replaced by their length, which keeps a failed comparison
            // readable.
            got.emplace_back(e.Progress,
                             e.Message.size() > 100 ? "long " + std::to_string(e.Message.size()) : e.Message);
        }
        // The metrics object is missing because its type is unknown. The progress given as the
        // string "40" is not accepted as progress and passes through as plain text with progress
        // 0. The 70000 characters come in two pieces, 65536 + 4464. "symlinks 11" is two
        // variables, each set to 1, and the folder name shows that the script runs in services.
        std::vector<std::pair<int, std::string>> want = {{40, "Fetching Base"},
                                                         {0, "symlinks 11"},
                                                         {0, "plain text from services"},
                                                         {0, ""},
                                                         {0, R"({"type": "progress", "progress": "40"})"},
                                                         {0, "long 65536"},
                                                         {0, "long 4464"},
                                                         {0, "on stderr"},
                                                         {0, c.outcome}};
        EXPECT_EQ(got, want);
        // Shutdown waits for the background work, so the setting read next is the final one.
        rig.service.Shutdown();
        EXPECT_EQ(*rig.settings.Get("qwen_models_downloaded"), c.setting);
    }

    PluginRig rig;  // no "venv_qwen"
    ASSERT_OK(rig.service.DownloadQwenModels(Context::background()));
    // No polling here: after Shutdown the list of events is complete, so the count of exactly one
    // can be relied on.
    rig.service.Shutdown();
    auto ev = eventsOn(rig.events, "plugin_install_event");
    ASSERT_EQ(ev.size(), 1u);
    // The call itself succeeds even though the interpreter is missing; the failure to start is
    // reported as an event, and the setting stays at "0".
    EXPECT_TRUE(ev[0].Message.starts_with("❌ Failed to start: ")) << ev[0].Message;
    EXPECT_EQ(*rig.settings.Get("qwen_models_downloaded"), "0");
}

TEST(SettingsService, SeededValuesAndStoredChanges) {
    EngineRig rig(std::vector<std::string>{});
    service::Settings settings(rig.settings, rig.plugins, *rig.engine);
    auto seeded = settings.GetSettings();
    ASSERT_TRUE(seeded);
    // The complete object is compared, so a setting that is added, dropped or seeded differently
    // fails here.
    EXPECT_EQ(json(*seeded), (json{{"whisper_model", "tiny"},
                                   {"qwen_voice_design_model", "Qwen3-TTS-12Hz-1.7B-VoiceDesign"},
                                   {"qwen_voice_clone_model", "Qwen3-TTS-12Hz-1.7B-Base"},
                                   {"qwen_voice_custom_model", "Qwen3-TTS-12Hz-1.7B-CustomVoice"},
                                   {"qwen_models_downloaded", "0"},
                                   {"continue_on_cpu", ""},
                                   {"tts_chunk_chars", ""},  // unset: the handler uses 600
                                   // The remote engines: local, none set, no key stored.
                                   {"tts_engine", "local"},
                                   {"stt_engine", "local"},
                                   {"tts_remote_custom_url", ""},
                                   {"tts_remote_design_url", ""},
                                   {"tts_remote_clone_url", ""},
                                   {"stt_remote_url", ""},
                                   {"stt_remote_model", ""},
                                   {"remote_slots_per_server", "2"},
                                   {"remote_ca_file", ""},
                                   {"remote_tts_key_set", "false"},
                                   {"remote_stt_key_set", "false"},
                                   // The quality check: the job chooses its mode by what can hear.
                                   {"qc_mode", ""},
                                   {"qc_max_wer", "0.2"},
                                   {"qc_retries", "2"}}));
    // The quality check's settings are held to their ranges; nothing out of range is stored.
    for (auto [key, bad] : {std::pair{"qc_mode", "always"}, {"qc_max_wer", "1.5"}, {"qc_retries", "6"}})
        EXPECT_ERROR(settings.SetSetting(key, bad), key);
    // Still the seeded value, so the refused "6" did not reach the database. The error of a
    // refused setting is its bare key.
    EXPECT_EQ(settings.GetSettings()->QCRetries, "2");
    ASSERT_OK(settings.SetSetting("qc_mode", "flag"));
    // Zero retries is a valid choice, not an unset value.
    ASSERT_OK(settings.SetSetting("qc_retries", "0"));
    // Read through the JSON form, so the key name the front-end sees is checked along with the
    // value.
    EXPECT_EQ(json(*settings.GetSettings())["qc_mode"], "flag");
    ASSERT_OK(settings.SetSetting("whisper_model", "base"));  // not installed: stored, nothing restarted
    ASSERT_OK(settings.SetSetting("theme", "dark"));          // any key is stored
    EXPECT_EQ(settings.GetSettings()->WhisperModel, "base");
    // theme has no field in the settings object, so it is read straight from the repository.
    EXPECT_EQ(*rig.settings.Get("theme"), "dark");
    ASSERT_OK(settings.SetSetting(service::kContinueOnCPUSetting, "1"));
    EXPECT_EQ(settings.GetSettings()->ContinueOnCPU, "1");
    EXPECT_TRUE(rig.engine->RunningServices().empty());
}

TEST(StatsService, OverviewTimeAndModelPlaceholder) {
    struct Case {
        const char* stored;
        const char* shown;
    };
    // A stored time is reshaped only if it has the expected layout and is a real date. 30 February
    // and the form with T and Z come back as they were, and an empty string stays empty.
    for (const auto& c : std::vector<Case>{{"2024-03-05 14:07:09", "05 Mar 14:07"},
                                           {"2024-12-31 23:59:59", "31 Dec 23:59"},
                                           {"2024-02-30 10:00:00", "2024-02-30 10:00:00"},
                                           {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
                                           {"", ""}}) {
        EXPECT_EQ(service::formatGeneratedTime(c.stored), c.shown) << c.stored;
    }

    EngineRig rig(std::vector<std::string>{});
    repository::Stats repo(*rig.db);
    service::Stats stats(repo);
    ASSERT_TRUE(rig.db->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/w/p1')"));
    // A project without audio gives zero, an empty time and a dash, not an error.
    EXPECT_EQ(json(*stats.GetGeneratedOverview("p1")),
              (json{{"generated_files", 0}, {"last_generated", ""}, {"latest_model", "—"}}));
    ASSERT_TRUE(
        rig.db->exec("INSERT INTO generated_audio (id, project_id, output_path, generation_type, created_at) "
                     "VALUES ('g1', 'p1', '/w/p1/g1.wav', NULL, '2024-03-05 14:07:09')"));
    // The inserted row has a NULL generation_type, so count and time are filled in while the model
    // keeps its dash.
    EXPECT_EQ(json(*stats.GetGeneratedOverview("p1")),
              (json{{"generated_files", 1}, {"last_generated", "05 Mar 14:07"}, {"latest_model", "—"}}));
    // Generated audio does not count as dataset audio, and with no files the average is 0.0
    // instead of a division by zero.
    EXPECT_EQ(json(*stats.GetProjectDatasetStats("p1")),
              (json{{"audio_files", 0}, {"dataset_duration", 0.0}, {"avg_duration", 0.0}}));
    EXPECT_EQ(json(*stats.GetDashboardStats()), (json{{"projects", 1}, {"generated_audio", 1}, {"jobs_processed", 0}}));
}
