// The local service of an engine whose work goes to remote servers: not started, not recovered,
// stopped when remote is chosen (once no job holds the gate), and started again when local is
// chosen.

#include <gtest/gtest.h>

#include "jobs/locks/slot_pool.h"
#include "service/remote_engine.h"
#include "service/remote_settings.h"
#include "service/settings_service.h"
#include "service_engine/engine_rig.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

bool running(service::AIEngine& e, const std::string& name) {
    auto r = e.RunningServices();
    return std::ranges::find(r, name) != r.end();
}

TEST(RemoteChoice, LocalServiceStopsWhileRemoteIsChosen) {
    ScopedEnv noSecrets("ORVANE_NO_SECRET_SERVICE", "1");
    EngineRig rig({"qwen"});
    jobs::GPULock gpu;
    jobs::SlotPool slots(gpu);
    service::RemoteKeyStore keys(rig.dir.path(), rig.settings);
    service::RemoteEngine remote(rig.settings, *rig.engine, slots, keys);
    service::Settings settings(rig.settings, rig.plugins, *rig.engine, &remote);

    ASSERT_OK(settings.SetSetting("tts_remote_custom_url", "http://127.0.0.1:9"));
    ASSERT_OK(settings.SetSetting("tts_engine", "remote"));
    remote.Apply();
    ASSERT_OK(rig.engine->Start(Context::background()));
    // Readiness succeeds without a process, and the watcher does not recover one.
    ASSERT_OK(rig.engine->EnsurePluginReady(Context::background(), "qwen"));
    std::this_thread::sleep_for(600ms);  // several watcher ticks
    EXPECT_FALSE(running(*rig.engine, "qwen"));
    EXPECT_EQ(rig.starts("qwen"), 0);

    // Local again: the service is started in the background.
    ASSERT_OK(settings.SetSetting("tts_engine", "local"));
    ASSERT_TRUE(waitFor([&] { return running(*rig.engine, "qwen"); }));
    int pid = 0;
    ASSERT_TRUE(waitFor([&] { return (pid = rig.pid("qwen")) > 0; }));

    // Remote once more while a job holds the gate: the service serves that job to its end, as
    // it would for a model change, and stops once the job lets go.
    ASSERT_OK(rig.gate.Acquire(Context::background()));
    ASSERT_OK(settings.SetSetting("tts_engine", "remote"));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(running(*rig.engine, "qwen"));
    EXPECT_TRUE(alive(pid));
    rig.gate.Release();
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 10s));
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(running(*rig.engine, "qwen"));

    // Back to local before the job ended: the stop that waited is dropped.
    ASSERT_OK(settings.SetSetting("tts_engine", "local"));
    ASSERT_TRUE(waitFor([&] { return running(*rig.engine, "qwen") && rig.pid("qwen") != pid; }));
    pid = rig.pid("qwen");
    ASSERT_OK(rig.gate.Acquire(Context::background()));
    ASSERT_OK(settings.SetSetting("tts_engine", "remote"));
    ASSERT_OK(settings.SetSetting("tts_engine", "local"));
    rig.gate.Release();
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(running(*rig.engine, "qwen"));
    EXPECT_TRUE(alive(pid));
}

}  // namespace
}  // namespace orvane::testing
