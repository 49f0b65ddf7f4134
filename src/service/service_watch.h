#pragma once
// The phases of one AI service and the watcher's decision for it, as pure values: the watcher
// observes (is the process alive, does it answer), asks next() what follows, and acts. Keeping
// the decision free of processes and clocks lets its whole table be tested directly.

#include <chrono>
#include <string_view>

namespace orvane::service {

// Every timing of the engine. The defaults are the product's; tests shorten them.
struct EngineTimings {
    std::chrono::milliseconds tick{2000};           // one watcher cycle
    std::chrono::milliseconds startGrace{600'000};  // a starting service may stay silent this long
    std::chrono::milliseconds stableAfter{60'000};  // healthy this long since its first answer: "stable"
    int failedProbesBeforeRestart = 5;              // consecutive, process running
    int ticksWithoutProcessBeforeRecovery = 3;      // consecutive
    std::chrono::milliseconds restartPause{500};    // RestartPlugin, before starting again
    std::chrono::milliseconds startPause{1000};     // single start, before the process is created
};

// What a service is doing, as the engine sees it. Each phase is written to the plugin row as
// one text (phaseText); the front-end's status map folds them into three (bridgeText).
enum class Phase {
    stopped,     // no process
    starting,    // created by Start, or waiting for its process within the start grace
    loading,     // a process that does not answer (yet)
    restarting,  // being stopped and started again
    running,     // answering its health probe
    stable,      // answering for longer than stableAfter
    failed,      // its last start failed
};

// The plugin row's runtime status for a phase.
std::string_view phaseText(Phase p);
// The status map's entry: "running" while it answers, "loading" while its process runs without
// answering, "stopped" when there is no process.
std::string_view bridgeText(Phase p, bool processRunning);

struct WatchState {
    using Clock = std::chrono::steady_clock;
    Phase phase = Phase::stopped;
    // Since the last start while awaitingAnswer, else since its first answer after that start.
    Clock::time_point since{};
    // Started and not yet answered: the start grace applies.
    bool awaitingAnswer = false;
    int failures = 0;  // consecutive failed probes, or cycles without a process
};

// What one watcher cycle saw of a service. healthy counts only while alive.
struct Observation {
    bool alive = false;       // the process runs
    bool registered = false;  // a process is registered under the name, running or ended
    bool healthy = false;
    WatchState::Clock::time_point now{};
};

enum class WatchAction {
    none,
    restart,  // stop the process and start it again (it stopped answering)
    recover,  // start it (its process is gone)
};

struct WatchDecision {
    WatchState state;
    WatchAction action = WatchAction::none;
};

WatchDecision next(const WatchState& state, const Observation& seen, const EngineTimings& timings);

}  // namespace orvane::service
