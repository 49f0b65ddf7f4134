#include "service/service_health.h"

#include <gtest/gtest.h>

#include "service_engine/engine_rig.h"
#include "support/testing.h"

using namespace orvane;
using orvane::testing::EngineRig;
using orvane::testing::waitFor;
using json = nlohmann::json;

// The plugins view reads what a service says about its models through this call.
TEST(ServiceHealth, TheServiceBodyComesBackWithItsStatus) {
    EngineRig rig;
    auto ctx = Context::background();
    ASSERT_OK(rig.engine->EnsurePluginReady(ctx, "qwen"));
    ASSERT_TRUE(waitFor([&] { return rig.pid("qwen") != 0; }));

    json loading = {
        {"status", "loading"},     {"progress", 40},
        {"device", "cuda:0"},      {"dtype", "float16"},
        {"models", json::array()}, {"loading", {{"model", "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"}, {"progress", 40}}}};
    rig.control("qwen", {{"health", 202}, {"body", loading}});
    auto health = service::ServiceHealth(ctx, *rig.engine, "qwen");
    ASSERT_OK(health);
    json expected = loading;
    expected["http_status"] = 202;
    EXPECT_EQ(*health, expected);

    // A body that is no JSON object is no health answer.
    rig.control("qwen", {{"health", 200}, {"body", "ok"}});
    EXPECT_ERROR(service::ServiceHealth(ctx, *rig.engine, "qwen"), "qwen health answer is not a JSON object: \"ok\"");
    // A plugin the runtime does not hold, and a service that is not running.
    EXPECT_ERROR(service::ServiceHealth(ctx, *rig.engine, "whisper"), "plugin not installed: whisper");
    ASSERT_OK(rig.engine->StopPlugin(ctx, "qwen"));
    auto stopped = service::ServiceHealth(ctx, *rig.engine, "qwen");
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message().find("/health"), std::string::npos) << stopped.error().message();
}
