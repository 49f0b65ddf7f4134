/*
 * Computes a service's next state and the action to take from one observation. next() picks
 * gone(), silent() or answered(), and each returns a changed copy of the state. silent() and
 * gone() share one failure count that answered() resets, so two failed probes followed by a
 * vanished process already make three.
 */
#include "service/service_watch.h"

namespace orvane::service {

std::string_view phaseText(Phase p) {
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
        case Phase::stable:
            return "running";
        case Phase::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new phase is not handled.
    return "stopped";
}

std::string_view bridgeText(Phase p, bool processRunning) {
    // The process is checked first because the phase may still say running until the next cycle
    // notices that it died.
    if (!processRunning) return "stopped";
    return p == Phase::running || p == Phase::stable ? "running" : "loading";
}

namespace {

WatchDecision answered(WatchState s, const Observation& seen, const EngineTimings& t) {
    s.failures = 0;
    // The first answer after a start resets since, so stability is measured from here: by default
    // a probe exactly 60 s later still leaves it running, a later one makes it stable.
    if (s.awaitingAnswer) {
        s.awaitingAnswer = false;
        s.phase = Phase::running;
        s.since = seen.now;
    } else if (s.phase == Phase::running && seen.now - s.since > t.stableAfter) {
        s.phase = Phase::stable;
    } else if (s.phase == Phase::loading) {
        // Answering again after failed probes: still counted from its first answer.
        s.phase = Phase::running;
    } else if (s.phase != Phase::running && s.phase != Phase::stable) {
        s.phase = Phase::running;
        s.since = seen.now;
    }
    return {s, WatchAction::none};
}

WatchDecision silent(WatchState s, const Observation& seen, const EngineTimings& t) {
    s.phase = Phase::loading;
    // A service still loading its models is left alone for the whole grace.
    if (s.awaitingAnswer && seen.now - s.since < t.startGrace) return {s, WatchAction::none};
    // The grace is used up for this start; from now on each silent probe counts, and by default
    // the fifth in a row asks for a restart.
    s.awaitingAnswer = false;
    ++s.failures;
    return {s, s.failures >= t.failedProbesBeforeRestart ? WatchAction::restart : WatchAction::none};
}

WatchDecision gone(WatchState s, const Observation& seen, const EngineTimings& t) {
    // Created a moment ago by a start that has not registered its process yet.
    if (s.awaitingAnswer && !seen.registered && seen.now - s.since < t.startGrace) {
        s.phase = Phase::starting;
        return {s, WatchAction::none};
    }
    // A process that was registered and has ended is counted at once, even within the start grace.
    ++s.failures;
    s.phase = Phase::stopped;
    return {s, s.failures >= t.ticksWithoutProcessBeforeRecovery ? WatchAction::recover : WatchAction::none};
}

}  // namespace

WatchDecision next(const WatchState& state, const Observation& seen, const EngineTimings& timings) {
    if (!seen.alive) return gone(state, seen, timings);
    return seen.healthy ? answered(state, seen, timings) : silent(state, seen, timings);
}

}  // namespace orvane::service
