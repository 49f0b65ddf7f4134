/*
 * Tests the decisions behind service supervision on plain values, so no process is started and
 * nothing sleeps. The watch tests hand next() a state and one observation and compare the state
 * and action it returns, then check how phases turn into text. The dependency test walks small
 * graphs through callbacks that record the order in which names become ready, and ends with the
 * parsing of a stored dependency list. Everything is table-driven, with each case's label traced
 * so that a failure points at its row.
 */
#include <gtest/gtest.h>

#include "service/dependency_order.h"
#include "service/service_watch.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::service;
using namespace std::chrono_literals;

namespace {

// Keeps stable and running apart, which phaseText does not: it gives "running" for both, so a
// mix-up of the two would go unseen in the transition table.
const char* name(Phase p) {
    switch (p) {
        case Phase::stopped:
            return "stopped";
        case Phase::starting:
            return "starting";
        case Phase::loading:
            return "loading";
        case Phase::restarting:
            return "restarting";
        case Phase::running:
            return "running";
        case Phase::stable:
            return "stable";
        case Phase::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

const char* name(WatchAction a) {
    switch (a) {
        case WatchAction::none:
            return "none";
        case WatchAction::restart:
            return "restart";
        case WatchAction::recover:
            return "recover";
    }
    return "?";
}

}  // namespace

// One watcher cycle for every situation the product meets, with the product's timings: a start
// grace of 600 s, "stable" after 60 s of answers, a restart at the fifth failed probe and a
// recovery at the third cycle without a process.
TEST(ServiceWatch, TransitionTable) {
    const EngineTimings t;
    // A fixed instant instead of the current time, so the expected times compare exactly. The 1000
    // hours leave room to subtract the longest age used, 900 s, without going below the clock's
    // epoch.
    const auto t0 = WatchState::Clock::time_point{} + 1000h;
    struct Case {
        const char* what;
        WatchState before;
        Observation seen;
        Phase phase;
        WatchAction action;
        int failures;
        bool awaiting;
        WatchState::Clock::time_point since;
    };
    // The age is turned into a start time: 599s gives a since of t0 - 599s, which next() then
    // measures against the observation's t0.
    auto state = [&](Phase p, std::chrono::seconds ago, bool awaiting, int failures) {
        return WatchState{p, t0 - ago, awaiting, failures};
    };
    auto alive = [&](bool healthy, bool registered = true) { return Observation{true, registered, healthy, t0}; };
    // A missing process is never healthy. The registered flag separates a process that has not
    // appeared yet from one that ended: within the grace the first adds no failure, the second
    // adds one.
    auto dead = [&](bool registered) { return Observation{false, registered, false, t0}; };
    // Rows sit on both sides of each limit: 599 s of silence still waits, 600 s ends the grace and
    // counts one failure; 60 s of answers stays running, 61 s is stable. Only the first awaited
    // answer moves since to t0; the other rows carry the old time over, even when the phase
    // changes. Recovery is due at three failures and stays due at four, so a failed attempt is
    // repeated.
    const std::vector<Case> cases = {
        {"first answer after a start", state(Phase::loading, 5s, true, 0), alive(true), Phase::running,
         WatchAction::none, 0, false, t0},
        {"silent within the grace", state(Phase::starting, 599s, true, 0), alive(false), Phase::loading,
         WatchAction::none, 0, true, t0 - 599s},
        {"silent at the end of the grace counts as a failed probe", state(Phase::loading, 600s, true, 0), alive(false),
         Phase::loading, WatchAction::none, 1, false, t0 - 600s},
        {"answering for a minute is not yet stable", state(Phase::running, 60s, false, 0), alive(true), Phase::running,
         WatchAction::none, 0, false, t0 - 60s},
        {"answering for more than a minute becomes stable", state(Phase::running, 61s, false, 0), alive(true),
         Phase::stable, WatchAction::none, 0, false, t0 - 61s},
        {"an answer clears the failed probes", state(Phase::loading, 30s, false, 4), alive(true), Phase::running,
         WatchAction::none, 0, false, t0 - 30s},
        {"fourth failed probe", state(Phase::stable, 900s, false, 3), alive(false), Phase::loading, WatchAction::none,
         4, false, t0 - 900s},
        {"fifth failed probe restarts", state(Phase::loading, 900s, false, 4), alive(false), Phase::loading,
         WatchAction::restart, 5, false, t0 - 900s},
        {"no process yet, within the grace", state(Phase::starting, 1s, true, 0), dead(false), Phase::starting,
         WatchAction::none, 0, true, t0 - 1s},
        {"process ended within the grace", state(Phase::loading, 1s, true, 0), dead(true), Phase::stopped,
         WatchAction::none, 1, true, t0 - 1s},
        {"second cycle without a process", state(Phase::stopped, 10s, false, 1), dead(true), Phase::stopped,
         WatchAction::none, 2, false, t0 - 10s},
        {"third cycle without a process recovers", state(Phase::stopped, 10s, false, 2), dead(true), Phase::stopped,
         WatchAction::recover, 3, false, t0 - 10s},
        {"a failed recovery is tried again on the next cycle", state(Phase::failed, 10s, false, 3), dead(false),
         Phase::stopped, WatchAction::recover, 4, false, t0 - 10s},
        {"stopped by the user and still enabled", state(Phase::stopped, 0s, false, 0), dead(false), Phase::stopped,
         WatchAction::none, 1, false, t0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row is a single step from its own state; nothing carries over from the row before.
        auto d = next(c.before, c.seen, t);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on these pointers would compare
        // addresses.
        EXPECT_STREQ(name(d.state.phase), name(c.phase));
        EXPECT_STREQ(name(d.action), name(c.action));
        EXPECT_EQ(d.state.failures, c.failures);
        EXPECT_EQ(d.state.awaitingAnswer, c.awaiting);
        EXPECT_TRUE(d.state.since == c.since);
    }
}

// The texts the rows and the front-end have always used.
TEST(ServiceWatch, PhaseTexts) {
    struct Case {
        Phase phase;
        const char* row;
        const char* alive;
    };
    // While the process is alive, the bridge text is "running" for running and stable and
    // "loading" for the other phases, stopped and failed included.
    const std::vector<Case> cases = {
        {Phase::stopped, "stopped", "loading"}, {Phase::starting, "starting", "loading"},
        {Phase::loading, "loading", "loading"}, {Phase::restarting, "restarting", "loading"},
        {Phase::running, "running", "running"}, {Phase::stable, "running", "running"},
        {Phase::failed, "failed", "loading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.phase));
        EXPECT_EQ(phaseText(c.phase), c.row);
        EXPECT_EQ(bridgeText(c.phase, true), c.alive);
        // Without a live process the phase no longer matters: even stable reads "stopped".
        EXPECT_EQ(bridgeText(c.phase, false), "stopped");
    }
}

TEST(DependencyOrder, DependenciesFirstAndCyclesRefused) {
    struct Case {
        const char* what;
        std::map<std::string, std::vector<std::string>> deps;
        std::set<std::string> refused;  // check fails for these
        std::string want;               // readied in this order, or the error
    };
    // Each walk starts at qwen, which therefore comes last when it succeeds. An error gains one "X
    // requires Y" prefix per level: in the cycle, qwen asks for whisper, whisper asks for qwen
    // again, and the message ends with the whole path.
    const std::vector<Case> cases = {
        {"no dependencies", {}, {}, "qwen"},
        {"chain", {{"qwen", {"whisper"}}, {"whisper", {"ffmpeg"}}}, {}, "ffmpeg whisper qwen"},
        {"two dependencies in list order", {{"qwen", {"b", "a"}}}, {}, "b a qwen"},
        {"dependency refused", {{"qwen", {"whisper"}}}, {"whisper"}, "qwen requires whisper: whisper refused"},
        {"cycle",
         {{"qwen", {"whisper"}}, {"whisper", {"qwen"}}},
         {},
         "qwen requires whisper: whisper requires qwen: dependency cycle: qwen -> whisper -> qwen"},
        {"self", {{"qwen", {"qwen"}}}, {}, "qwen requires qwen: dependency cycle: qwen -> qwen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string order;
        DependencyWalk walk{.check = [&](const std::string& n) -> Status {
                                if (c.refused.contains(n)) return failf("{} refused", n);
                                return {};
                            },
                            .dependencies = [&](const std::string& n) -> Result<std::vector<std::string>> {
                                auto it = c.deps.find(n);
                                // A name absent from the map has no dependencies; it is not an
                                // error.
                                return it == c.deps.end() ? std::vector<std::string>{} : it->second;
                            },
                            .ready = [&](const std::string& n) -> Status {
                                order += (order.empty() ? "" : " ") + n;
                                return {};
                            }};
        auto s = readyInDependencyOrder("qwen", walk);
        // On failure the error text is compared, and the names gathered in order are ignored.
        EXPECT_EQ(s ? order : s.error().message(), c.want);
    }
    // Blank text counts as an empty list, not as malformed JSON.
    EXPECT_EQ(*parseDependencyList("qwen", " \n"), std::vector<std::string>{});
    EXPECT_EQ(*parseDependencyList("qwen", R"(["whisper"])"), std::vector<std::string>{"whisper"});
    // A bare word is not a JSON array, and the error names the plugin whose list could not be
    // read.
    EXPECT_ERROR(parseDependencyList("qwen", "whisper"), "parse dependencies of qwen: ");
}
