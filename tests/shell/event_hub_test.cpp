#include <gtest/gtest.h>

#include <sstream>

#include "shell/event_hub.h"

using namespace orvane::shell;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::uint64_t id;
    std::string channel;
    json payload;
};

// Everything already queued for the listener, parsed back from the stream format.
std::vector<Received> drain(EventHub::Listener& l) {
    std::vector<Received> out;
    std::istringstream in(l.next(0ms));
    std::string line;
    Received r{};
    while (std::getline(in, line)) {
        if (line.starts_with("id: ")) {
            r.id = std::stoull(line.substr(4));
        } else if (line.starts_with("event: ")) {
            r.channel = line.substr(7);
        } else if (line.starts_with("data: ")) {
            r.payload = json::parse(line.substr(6));
        } else if (line.empty()) {
            out.push_back(r);
            r = {};
        }
    }
    return out;
}

json install(const std::string& step, const std::string& status, int progress, const std::string& message = "") {
    return {{"step", step}, {"status", status}, {"progress", progress}, {"message", message}};
}

std::vector<std::string> markers(const std::vector<Received>& got) {
    std::vector<std::string> out;
    for (const auto& r : got) {
        out.push_back(r.channel + ":" + r.payload.value("m", r.payload.value("step", r.payload.dump())));
    }
    return out;
}

TEST(EventHub, IdsIncreaseAndLiveEventsFollowTheReplayWithoutGapOrRepeat) {
    EventHub hub;
    for (int i = 0; i < 3; ++i) hub.Emit("job_event", {{"m", std::to_string(i)}});
    auto l = hub.subscribe(1);
    hub.Emit("job_event", {{"m", "3"}});
    auto got = drain(*l);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(markers(got), (std::vector<std::string>{"job_event:1", "job_event:2", "job_event:3"}));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, i + 2);
    EXPECT_EQ(hub.lastEventId(), 4u);
}

// A page that opens late learns the present state: the latest service status and the
// installations still running, nothing older.
TEST(EventHub, AFreshStreamStartsWithStatusAndRunningInstallations) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, json>> before;
        std::vector<std::string> replay;
    } cases[] = {
        {"nothing yet", {}, {}},
        {"old jobs are not replayed, only the newest status",
         {{"job_event", {{"m", "j1"}}},
          {"ai_service_status", {{"m", "s1"}}},
          {"ai_service_status", {{"m", "s2"}}},
          {"job_event", {{"m", "j2"}}}},
         {"ai_service_status:s2"}},
        {"an installation in progress, from its first event",
         {{"ai_install_event", install("detect_platform", "running", 8)},
          {"ai_install_event", {{"step", "detect_platform"}, {"status", "log"}, {"progress", 0}, {"logLine", "x"}}},
          {"job_event", {{"m", "j"}}},
          {"ai_install_event", install("detect_platform", "completed", 8, "done")},
          {"ai_install_event", install("prepare_directories", "running", 16)}},
         {"ai_install_event:detect_platform", "ai_install_event:detect_platform", "ai_install_event:detect_platform",
          "ai_install_event:prepare_directories"}},
        {"a finished installation is over",
         {{"ai_install_event", install("healthcheck", "running", 100)},
          {"ai_install_event", install("healthcheck", "completed", 100, "done")}},
         {}},
        {"a failed installation is over, the next one starts afresh",
         {{"plugin_install_event", install("create_venv", "running", 33)},
          {"plugin_install_event", install("create_venv", "failed", 33, "boom")},
          {"plugin_install_event", install("create_venv", "running", 33)}},
         {"plugin_install_event:create_venv"}},
        {"a model download ends with its outcome",
         {{"plugin_install_event", install("", "", 0, "Downloading")},
          {"plugin_install_event", install("", "", 0, "All models downloaded")},
          {"plugin_install_event", install("", "", 0, "Download failed: exit status 1")},
          {"plugin_install_event", install("", "", 40, "model b")}},
         {"plugin_install_event:"}},
    };
    for (const auto& c : cases) {
        EventHub hub;
        for (const auto& [channel, payload] : c.before) hub.Emit(channel, payload);
        auto got = drain(*hub.subscribe());
        EXPECT_EQ(markers(got), c.replay) << c.name;
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].id, got[i].id) << c.name;
    }
}

TEST(EventHub, AReconnectBeyondTheBacklogStillGetsTheState) {
    EventHub hub;
    hub.Emit("ai_service_status", {{"m", "status"}});                        // id 1
    hub.Emit("ai_install_event", install("detect_platform", "running", 8));  // id 2
    for (std::size_t i = 0; i < EventHub::kReplayBacklog + 10; ++i) hub.Emit("job_event", {{"m", "j"}});
    auto got = drain(*hub.subscribe(1));
    ASSERT_EQ(got.size(), EventHub::kReplayBacklog + 1);
    EXPECT_EQ(got[0].channel, "ai_install_event") << "the running installation, though older than the backlog";
    EXPECT_EQ(got[1].id, hub.lastEventId() - EventHub::kReplayBacklog + 1);
    EXPECT_EQ(got.back().id, hub.lastEventId());

    // An id this hub never gave out (an earlier run) counts as a fresh start.
    auto fresh = drain(*hub.subscribe(hub.lastEventId() + 100));
    EXPECT_EQ(markers(fresh),
              (std::vector<std::string>{"ai_service_status:status", "ai_install_event:detect_platform"}));
    // Nothing new since the last id: nothing replayed.
    EXPECT_TRUE(drain(*hub.subscribe(hub.lastEventId())).empty());
}

}  // namespace
