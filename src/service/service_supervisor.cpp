/*
 * Keeps one named service process going and mirrors its phase into the plugin row. EnsureReady(),
 * StartInitial(), Restart() and the watcher's recovery go through serialised(), which admits one
 * start at a time, and launch() then creates the process. Watch() gathers an observation, lets
 * next() decide and acts through that same path. mu_ guards the watch state and the in-flight
 * fields; it is not held during row writes, pauses or the start work itself.
 */
#include "service/service_supervisor.h"

#include "core/log.h"
#include "service/stray_port.h"
#include "system/health.h"

namespace orvane::service {

ServiceSupervisor::ServiceSupervisor(std::string name, const Context& life, const EngineTimings& timings,
                                     repository::Plugin& pluginRepo, LaunchResolver resolve, Announcer announce)
    : name_(std::move(name)),
      life_(life),
      timings_(timings),
      pluginRepo_(pluginRepo),
      resolve_(std::move(resolve)),
      announce_(std::move(announce)) {}

ServiceSupervisor::~ServiceSupervisor() { processes_.StopAll(); }

Phase ServiceSupervisor::phase() {
    std::lock_guard lk(mu_);
    return state_.phase;
}

bool ServiceSupervisor::processRunning() { return processes_.IsRunning(name_); }

std::string ServiceSupervisor::StatusText() { return std::string(bridgeText(phase(), processRunning())); }

void ServiceSupervisor::writeRow(Phase phase) {
    // The row is a report; a failed write must not stop a start or a recovery.
    (void)pluginRepo_.UpdateRuntimeStatus(name_, std::string(phaseText(phase)));
}

// Keeps the failure count, unlike enter(). Clearing awaitingAnswer ends the start grace, so gone()
// counts the next cycle without a process instead of waiting the grace out.
void ServiceSupervisor::setPhase(Phase phase) {
    {
        std::lock_guard lk(mu_);
        state_.phase = phase;
        if (phase == Phase::failed) state_.awaitingAnswer = false;  // the watcher retries at once
    }
    writeRow(phase);
}

void ServiceSupervisor::SetFailed() { setPhase(Phase::failed); }

// Begins a phase with a clean failure count. With starting set, the start grace is measured from
// this moment.
void ServiceSupervisor::enter(Phase phase, bool starting) {
    {
        std::lock_guard lk(mu_);
        state_.phase = phase;
        state_.failures = 0;
        if (starting) {
            state_.awaitingAnswer = true;
            state_.since = Clock::now();
        }
    }
    writeRow(phase);
}

Status ServiceSupervisor::serialised(const Context& ctx, bool join, const std::function<Status()>& work) {
    std::unique_lock lk(mu_);
    if (inFlight_) {
        // A waiter compares generations instead of looking at inFlight_: another start may set the
        // flag again before the waiter wakes, and it would then miss the end of the one it waited
        // for.
        const auto generation = generation_;
        auto finished = [&] { return generation_ != generation; };
        while (!finished()) {
            if (ctx.done()) return fail(*ctx.err());
            // The end of ctx does not notify changed_, so the wait is cut into 50 ms slices to
            // notice it.
            changed_.wait_for(lk, std::chrono::milliseconds(50), finished);
        }
        if (join) return outcome_;
        // Several waiters wake together and one of them may already have begun its own work, so
        // the flag is checked again until it is free.
        while (inFlight_) {
            if (ctx.done()) return fail(*ctx.err());
            changed_.wait_for(lk, std::chrono::milliseconds(50), [this] { return !inFlight_; });
        }
    }
    inFlight_ = true;
    // The work takes mu_ itself through enter() and setPhase(); holding it here would deadlock.
    lk.unlock();
    Status result = work();
    lk.lock();
    inFlight_ = false;
    ++generation_;
    outcome_ = result;
    changed_.notify_all();
    return result;
}

// The plan is resolved first, so a failure there returns before this function changes a phase or
// touches the port.
Status ServiceSupervisor::launch(StartKind kind) {
    auto plan = TRY(resolve_());
    // A running service of ours listens on the port; clearing the port first would kill it.
    if (processes_.IsRunning(name_)) {
        if (kind == StartKind::initial) setPhase(Phase::running);
        return {};
    }
    if (kind == StartKind::single) {
        if (auto s = clearStrayListener(life_, plan.port, plan.servicesDir); !s) {
            setPhase(Phase::failed);
            return s;
        }
        enter(Phase::loading, true);
        announce_();
        if (!life_.sleepFor(timings_.startPause)) return fail("AI engine stopped");
    } else {
        enter(Phase::starting, true);
    }
    if (auto s = processes_.StartProcessWithEnv(life_, name_, plan.python, {plan.script}, plan.env, false); !s) {
        setPhase(Phase::failed);
        if (kind == StartKind::initial)
            return fail(Error(fmt::format("start plugin {}: {}", name_, s.error().message()), s.error()));
        return s;
    }
    if (kind == StartKind::single) announce_();
    return {};
}

Status ServiceSupervisor::EnsureReady(const Context& ctx) {
    if (life_.done()) return fail("AI engine stopped");
    {
        std::lock_guard lk(mu_);
        // A running process counts only while no start is in flight: during a restart it may be
        // the old one, about to be stopped.
        if (!inFlight_ && processes_.IsRunning(name_)) return {};
    }
    return serialised(ctx, /*join=*/true, [this] { return launch(StartKind::single); });
}

Status ServiceSupervisor::StartInitial() {
    if (life_.done()) return fail("AI engine stopped");
    return serialised(life_, /*join=*/true, [this] { return launch(StartKind::initial); });
}

Status ServiceSupervisor::Restart(const Context& ctx, const std::function<Status()>& beforeStart) {
    if (life_.done()) return fail("AI engine stopped");
    // Does not join a start in flight, because that one may have read its launch plan before the
    // change that asked for this restart.
    return serialised(ctx, /*join=*/false, [&]() -> Status {
        (void)processes_.StopProcess(name_);  // not running is fine: it is started below
        enter(Phase::restarting, true);
        if (!ctx.sleepFor(timings_.restartPause)) return fail(*ctx.err());
        TRY(beforeStart());
        // Calls launch() directly: EnsureReady() would wait for the very start this work is part
        // of.
        return launch(StartKind::single);
    });
}

Status ServiceSupervisor::Stop() {
    TRY(processes_.StopProcess(name_));
    {
        std::lock_guard lk(mu_);
        state_ = WatchState{};
    }
    writeRow(Phase::stopped);
    announce_();
    return {};
}

void ServiceSupervisor::StopForShutdown() {
    processes_.StopAll();
    {
        std::lock_guard lk(mu_);
        state_ = WatchState{};
    }
    writeRow(Phase::stopped);
}

void ServiceSupervisor::Watch(const std::string& healthURL, const std::function<Status()>& beforeRestart) {
    {
        std::lock_guard lk(mu_);
        if (inFlight_) return;
    }
    Observation seen;
    seen.alive = processes_.IsRunning(name_);
    seen.registered = processes_.Exists(name_);
    // The probe runs without the lock, as it may take a while; inFlight_ is therefore checked
    // again before the state is replaced.
    seen.healthy = seen.alive && CheckHTTPHealth(healthURL);
    seen.now = Clock::now();
    WatchDecision decision;
    {
        std::lock_guard lk(mu_);
        if (inFlight_) return;  // a start began meanwhile; its own statuses win
        decision = next(state_, seen, timings_);
        state_ = decision.state;
    }
    writeRow(decision.state.phase);
    switch (decision.action) {
        case WatchAction::none:
            break;
        case WatchAction::restart:
            // enter() has zeroed the count by the time a launch fails, so with the default timings
            // recovery follows after three cycles without a process.
            if (auto s = Restart(life_, beforeRestart); !s) setPhase(Phase::failed);
            break;
        case WatchAction::recover:
            log::outf("Auto-recovery: restarting stopped plugin {}", name_);
            if (auto s = serialised(life_, /*join=*/true, [this] { return launch(StartKind::single); }); !s) {
                log::outf("Auto-recovery failed for {}: {}", name_, s.error().message());
                {
                    // The count stays, so the next cycle tries again.
                    std::lock_guard lk(mu_);
                    // launch() may have zeroed the count through enter(). With the default
                    // threshold of 3, putting back 3 makes the next cycle without a process count
                    // 4 and recover at once, instead of after three more cycles.
                    state_.failures = decision.state.failures;
                }
                setPhase(Phase::failed);
            }
            break;
    }
}

}  // namespace orvane::service
