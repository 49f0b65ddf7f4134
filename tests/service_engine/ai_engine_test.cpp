#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "osexec/osexec.h"
#include "service/plugin_service.h"
#include "service/settings_service.h"
#include "service_engine/engine_rig.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
using orvane::testing::alive;
using orvane::testing::EngineRig;
using orvane::testing::waitFor;
using json = nlohmann::json;

// Supervision: a service started from the installed runtime is watched, and recovered when its
// process dies or when it stops answering.
TEST(EngineSupervision, KilledServiceReadsStoppedAndIsStartedAgain) {
    EngineRig rig({"qwen", "whisper"});
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen") && rig.running("whisper"); }))
        << rig.phase("qwen") << " " << rig.row("qwen");
    // The snapshot carries every plugin row.
    auto last = rig.events.events().back();
    EXPECT_EQ(last.first, "ai_service_status");
    EXPECT_EQ(last.second, (json{{"qwen", "running"}, {"whisper", "running"}}));

    int first = rig.pid("qwen");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return rig.phase("qwen") == "stopped" && rig.row("qwen") == "stopped"; }));
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != first && rig.running("qwen"); }))
        << rig.phase("qwen") << " " << rig.row("qwen");
    EXPECT_EQ(rig.starts("qwen"), 2);
    EXPECT_EQ(rig.starts("whisper"), 1);  // the other service was left alone
}

TEST(EngineSupervision, ServiceAnswering503IsRestartedAfterItsFailedProbes) {
    auto timings = orvane::testing::fastTimings();
    timings.startGrace = 300ms;
    EngineRig rig({"qwen"}, timings);
    rig.control("qwen", {{"health", 503}});
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));
    int first = rig.pid("qwen");
    // Each failed probe reports the service as loading.
    EXPECT_TRUE(waitFor([&] { return rig.row("qwen") == "loading"; }));
    ASSERT_TRUE(waitFor([&] { return rig.starts("qwen") >= 2; })) << rig.row("qwen");
    EXPECT_FALSE(alive(first));
    rig.control("qwen", {{"health", 200}});
    EXPECT_TRUE(waitFor([&] { return rig.running("qwen"); }));
}

TEST(EngineSupervision, StoppedPluginRecoversWhileEnabledAndStaysStoppedWhenDisabled) {
    EngineRig rig({"qwen", "whisper"});
    service::PluginService plugins(rig.plugins, rig.settings, rig.ai(), rig.install(), *rig.engine);
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen"); }));

    ASSERT_OK(rig.engine->StopPlugin(Context::background(), "qwen"));
    EXPECT_EQ(rig.phase("qwen"), "stopped");
    EXPECT_EQ(rig.row("qwen"), "stopped");
    EXPECT_ERROR(rig.engine->StopPlugin(Context::background(), "qwen"), "process not found: qwen");
    ASSERT_TRUE(waitFor([&] { return rig.starts("qwen") == 2 && rig.running("qwen"); }));

    ASSERT_OK(plugins.DisablePlugin(Context::background(), "qwen"));
    int pid = rig.pid("qwen");
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
    std::this_thread::sleep_for(1s);  // ten watcher ticks
    EXPECT_EQ(rig.starts("qwen"), 2);
    EXPECT_EQ(rig.phase("qwen"), "stopped");
    EXPECT_FALSE(rig.plugins.GetByName("qwen")->Enabled);

    // Never started: a service that does not run is as stopped as disabling asks for, so the
    // call succeeds (it used to report "process not found: whisper" after disabling it).
    EngineRig idle(std::vector<std::string>{"whisper"});
    service::PluginService idlePlugins(idle.plugins, idle.settings, idle.ai(), idle.install(), *idle.engine);
    EXPECT_OK(idlePlugins.DisablePlugin(Context::background(), "whisper"));
    EXPECT_FALSE(idle.plugins.GetByName("whisper")->Enabled);
    // The same once it was stopped.
    EXPECT_OK(plugins.DisablePlugin(Context::background(), "qwen"));
}

TEST(EngineSupervision, StopEndsEveryServiceAndTheWatcher) {
    EngineRig rig({"qwen", "whisper"});
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") && rig.pid("whisper"); }));
    int qwen = rig.pid("qwen"), whisper = rig.pid("whisper");
    rig.engine->Shutdown();
    EXPECT_TRUE(waitFor([&] { return !alive(qwen) && !alive(whisper); }));
    EXPECT_EQ(rig.events.events().back().second, (json{{"qwen", "stopped"}, {"whisper", "stopped"}}));
    EXPECT_EQ(rig.row("qwen"), "stopped");
    std::this_thread::sleep_for(500ms);  // several ticks: nothing comes back
    EXPECT_EQ(rig.starts("qwen"), 1);
    EXPECT_ERROR(rig.engine->EnsurePluginReady(Context::background(), "qwen"), "AI engine stopped");
    EXPECT_EQ(rig.starts("qwen"), 1);
}

// Callers that ask for a stopped service while the watcher recovers it: one process, and every
// caller succeeds with it.
TEST(EngineSupervision, ConcurrentStartsShareOneProcess) {
    auto timings = orvane::testing::fastTimings();
    timings.startPause = 300ms;  // a wide window for the callers to meet in
    timings.ticksWithoutProcessBeforeRecovery = 1;
    EngineRig rig({"qwen"}, timings);
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen"); }));
    ASSERT_OK(rig.engine->StopPlugin(Context::background(), "qwen"));

    std::vector<std::thread> callers;
    std::vector<std::string> outcomes(4);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        callers.emplace_back([&, i] {
            auto s = rig.engine->EnsurePluginReady(Context::background(), "qwen");
            outcomes[i] = s ? "ok" : s.error().message();
        });
    }
    for (auto& t : callers) t.join();
    for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen"); }));
    std::this_thread::sleep_for(500ms);  // the watcher's recovery, had it started its own
    EXPECT_EQ(rig.starts("qwen"), 2);
    EXPECT_EQ(rig.engine->RunningServices(), std::vector<std::string>{"qwen"});
}

// The service lives under the engine, not under whoever asked for it.
TEST(EngineSupervision, EndOfTheCallersContextLeavesTheServiceRunning) {
    EngineRig rig({"qwen"});
    {
        auto [job, endJob] = Context::withCancel(Context::background());
        ASSERT_OK(rig.engine->EnsurePluginReady(job, "qwen"));
        ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));
        endJob();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alive(rig.pid("qwen")));
    EXPECT_EQ(rig.engine->RunningServices(), std::vector<std::string>{"qwen"});
    EXPECT_EQ(rig.row("qwen"), "loading");
    // Asked again while it runs: nothing new is started.
    ASSERT_OK(rig.engine->EnsurePluginReady(Context::background(), "qwen"));
    EXPECT_EQ(rig.starts("qwen"), 1);
}

// What the service process sees: the model settings and the runtime's tools first on PATH.
TEST(EngineServiceEnvironment, ModelsFromSettingsAndToolFoldersFirstOnPath) {
    EngineRig rig({"qwen"});
    ASSERT_OK(rig.settings.Set("qwen_voice_clone_model", ""));  // empty: the default
    ASSERT_OK(rig.settings.Set("whisper_model", "base"));
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));
    EXPECT_EQ(rig.env("qwen", "QWEN_MODEL"), "Qwen3-TTS-12Hz-0.6B-Base");
    EXPECT_EQ(rig.env("qwen", "QWEN_CUSTOM_MODEL"), "Qwen3-TTS-12Hz-1.7B-CustomVoice");  // seeded
    EXPECT_EQ(rig.env("qwen", "WHISPER_MODEL"), "base");
    std::string ffmpeg = rig.install("ffmpeg/ffmpeg");
    EXPECT_EQ(rig.env("qwen", "FFMPEG_PATH"), ffmpeg);
    EXPECT_EQ(rig.env("qwen", "FFMPEG_BINARY"), ffmpeg);
    std::string path = rig.env("qwen", "PATH");
    EXPECT_TRUE(path.starts_with(rig.install("ffmpeg") + ":" + rig.install("sox") + ":")) << path;
    EXPECT_TRUE(path.ends_with(std::getenv("PATH"))) << path;

    // A clone-model change restarts the service with the new name; a design-model change does not.
    service::Settings settings(rig.settings, rig.plugins, *rig.engine);
    ASSERT_OK(settings.SetSetting("qwen_voice_clone_model", "Qwen3-TTS-12Hz-1.7B-Base"));
    ASSERT_TRUE(waitFor([&] { return rig.starts("qwen") == 2 && rig.env("qwen", "QWEN_MODEL") != ""; }));
    EXPECT_EQ(rig.env("qwen", "QWEN_MODEL"), "Qwen3-TTS-12Hz-1.7B-Base");
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen"); }));
    ASSERT_OK(settings.SetSetting("qwen_voice_design_model", "Other-VoiceDesign"));
    ASSERT_OK(settings.SetSetting("whisper_model", "small"));  // whisper is not installed here
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.starts("qwen"), 2);
    EXPECT_EQ(*rig.settings.Get("qwen_voice_design_model"), "Other-VoiceDesign");
}

// A model change while a job generates: the job keeps the service it started with, and the
// service restarts with the new model once the job lets go.
TEST(EngineServiceEnvironment, ModelChangeWaitsForTheRunningJob) {
    EngineRig rig({"qwen"});
    ASSERT_OK(rig.engine->Start(Context::background()));
    ASSERT_TRUE(waitFor([&] { return rig.running("qwen"); }));
    ASSERT_OK(rig.gate.Acquire(Context::background()));  // the job
    service::Settings settings(rig.settings, rig.plugins, *rig.engine);
    ASSERT_OK(settings.SetSetting("qwen_voice_clone_model", "Later-Base"));
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(rig.starts("qwen"), 1);
    EXPECT_TRUE(rig.running("qwen"));
    rig.gate.Release();
    ASSERT_TRUE(waitFor([&] { return rig.starts("qwen") == 2 && rig.env("qwen", "QWEN_MODEL") == "Later-Base"; }));
    // The next job takes the lock as usual once the restart is done with it.
    auto [ctx, end] = Context::withTimeout(Context::background(), 10s);
    EXPECT_OK(rig.gate.Acquire(ctx));
    end();
}

// Requests that cannot be served give a clear text and change no other plugin's row.
TEST(EngineReadiness, RefusalsAndDependencies) {
    EngineRig rig({"qwen"});
    auto deps = [&](const std::string& name, const char* list) {
        ASSERT_TRUE(rig.db->exec("UPDATE plugins SET dependencies = ? WHERE name = ?", {list, name}));
    };
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* name;
        std::string want;
    };
    std::vector<Case> cases = {
        {"unknown plugin", [] {}, "rvc", "sql: no rows in result set"},
        {"not installed", [] {}, "whisper", "plugin whisper not installed"},
        {"disabled", [&] { ASSERT_TRUE(rig.plugins.SetEnabled("qwen", false)); }, "qwen", "plugin qwen disabled"},
        {"dependency not installed",
         [&] {
             ASSERT_TRUE(rig.plugins.SetEnabled("qwen", true));
             deps("qwen", R"(["whisper"])");
         },
         "qwen", "qwen requires whisper: plugin whisper not installed"},
        {"dependency cycle",
         [&] {
             ASSERT_TRUE(rig.plugins.UpdateInstallStatus("whisper", true, "installed", ""));
             ASSERT_TRUE(rig.plugins.SetEnabled("whisper", true));
             deps("whisper", R"(["qwen"])");
         },
         "qwen", "qwen requires whisper: whisper requires qwen: dependency cycle: qwen -> whisper -> qwen"},
        {"unreadable dependency list", [&] { deps("qwen", "whisper"); }, "qwen", "parse dependencies of qwen: "},
        {"installed but not in the runtime",
         [&] {
             deps("qwen", "");
             deps("whisper", " ");
         },
         "whisper", "plugin not found in runtime: whisper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        auto s = rig.engine->EnsurePluginReady(Context::background(), c.name);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().message().starts_with(c.want)) << s.error().message();
    }
    EXPECT_EQ(rig.starts("qwen"), 0);
    EXPECT_EQ(rig.row("qwen"), "stopped");
    // The dependency resolves first, then the plugin itself.
    deps("qwen", "[]");
    ASSERT_OK(rig.engine->EnsurePluginReady(Context::background(), "qwen"));
}

TEST(EngineReadiness, InstalledRuntimeMissingOrBroken) {
    EngineRig rig({"qwen"});
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string start;
        std::string ready;
    };
    std::string path = rig.install("runtime_manifest.json");
    std::vector<Case> cases = {
        {"unparsable", [&] { orvane::testing::writeFile(path, "{not json"); }, "", ""},
        {"missing", [&] { std::filesystem::remove(path); }, "AI runtime not installed", "open " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        auto start = rig.engine->Start(Context::background());
        ASSERT_FALSE(start);
        EXPECT_TRUE(start.error().message().starts_with(c.start)) << start.error().message();
        auto ready = rig.engine->EnsurePluginReady(Context::background(), "qwen");
        ASSERT_FALSE(ready);
        EXPECT_TRUE(ready.error().message().starts_with(c.ready)) << ready.error().message();
    }
    EXPECT_EQ(rig.starts("qwen"), 0);
    // The service always keeps serving its callers.
    EXPECT_EQ(rig.engine->ServiceStatuses(), (service::StatusMap{{"qwen", "stopped"}, {"whisper", "stopped"}}));
}

// An installed plugin whose entry or interpreter is gone is no longer counted as installed: the
// other services still start, and the row says why and asks for a new installation.
TEST(EngineReadiness, DamagedPluginIsOfferedForInstallationAgain) {
    struct Case {
        const char* what;
        nlohmann::json plugin;  // the qwen entry of the installed runtime; null: none
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing from the runtime", nullptr, "plugin qwen missing in runtime manifest; install the plugin again"},
        {"interpreter gone",
         {{"python", "/nonexistent/venv_qwen/bin/python"}, {"entry", "qwen/server.py"}, {"port", 1}},
         "python of plugin qwen not found: /nonexistent/venv_qwen/bin/python; install the plugin again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig({"qwen", "whisper"});
        auto manifest = nlohmann::json::parse(orvane::testing::readFile(rig.install("runtime_manifest.json")));
        if (c.plugin.is_null())
            manifest["plugins"].erase("qwen");
        else
            manifest["plugins"]["qwen"] = c.plugin;
        orvane::testing::writeFile(rig.install("runtime_manifest.json"), manifest.dump());
        ASSERT_OK(rig.engine->Start(Context::background()));
        auto row = rig.plugins.GetByName("qwen");
        ASSERT_OK(row);
        EXPECT_FALSE(row->Installed);
        EXPECT_EQ(row->InstallStatus, "failed");
        EXPECT_EQ(row->LastError.String, c.error);
        EXPECT_EQ(rig.row("qwen"), "failed");
        EXPECT_TRUE(waitFor([&] { return rig.running("whisper"); }, std::chrono::seconds(30)));
        EXPECT_EQ(rig.starts("qwen"), 0);
    }
}

// A port held by another program is reported and that program left alone; a stray service of
// ours on the port is cleared.
TEST(EngineReadiness, StrayListenerOnTheServicePort) {
    if (!osexec::lookPath("lsof")) GTEST_SKIP() << "lsof missing";
    EngineRig rig({"qwen"});
    int port = rig.ports["qwen"];

    osexec::Command other;
    other.program = orvane::testing::kPython;
    other.args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"};
    other.dir = rig.dir.path();
    other.out = osexec::Stdio::null;
    other.err = osexec::Stdio::null;
    auto stranger = osexec::start(other);
    ASSERT_TRUE(stranger) << stranger.error().message();
    std::string listening = fmt::format("lsof -ti tcp:{} -sTCP:LISTEN >/dev/null", port);
    ASSERT_TRUE(waitFor([&] { return ::system(listening.c_str()) == 0; }));
    auto refused = rig.engine->EnsurePluginReady(Context::background(), "qwen");
    EXPECT_ERROR(refused, fmt::format("port {} is taken by another program (pid {})", port, (*stranger)->pid()));
    EXPECT_TRUE(alive((*stranger)->pid()));
    EXPECT_EQ(rig.row("qwen"), "failed");
    (*stranger)->kill();
    (*stranger)->wait();

    // Our own service script left over (from an earlier run, say), outside the process registry.
    osexec::Command leftover;
    leftover.program = orvane::testing::kPython;
    leftover.args = {rig.install("services/qwen/server.py")};
    leftover.out = osexec::Stdio::null;
    auto stray = osexec::start(leftover);
    ASSERT_TRUE(stray) << stray.error().message();
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") == (*stray)->pid(); }));
    ASSERT_OK(rig.engine->EnsurePluginReady(Context::background(), "qwen"));
    (*stray)->wait();
    ASSERT_TRUE(waitFor([&] { return rig.starts("qwen") == 2; }));
    EXPECT_NE(rig.pid("qwen"), (*stray)->pid());
}

namespace orvane::service {
namespace {

// The chunk size of long texts is checked before it is stored; a refused value changes nothing.
TEST(SettingsChunkSize, RefusedOutsideItsRange) {
    EngineRig rig({"qwen"});
    service::Settings settings(rig.settings, rig.plugins, *rig.engine);
    ASSERT_OK(settings.SetSetting("tts_chunk_chars", "800"));
    for (const char* bad : {"99", "5001", "", "abc", "600.5", "-600"}) {
        SCOPED_TRACE(bad);
        EXPECT_ERROR(settings.SetSetting("tts_chunk_chars", bad),
                     "tts_chunk_chars must be a whole number from 100 to 5000");
    }
    for (const char* good : {"100", "5000", "600"}) EXPECT_OK(settings.SetSetting("tts_chunk_chars", good));
    auto all = settings.GetSettings();
    ASSERT_OK(all);
    EXPECT_EQ(all->TTSChunkChars, "600");
}

}  // namespace
}  // namespace orvane::service
