#pragma once
// The supervisor of a local AI service: it starts the process, watches it and starts it again.
// Callers reach it through the engine, which asks it to be ready, to stop, and for its status.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "repository/plugin_repository.h"
#include "service/service_watch.h"
#include "system/process_manager.h"

namespace orvane::service {

// How to start a local service, read anew for every start so that a reinstalled plugin or a
// changed model setting takes effect.
struct LaunchPlan {
    std::string python;
    std::string script;
    std::string servicesDir;
    std::int64_t port = 0;
    std::vector<std::string> env;
};

class ServiceSupervisor {
public:
    using LaunchResolver = std::function<Result<LaunchPlan>()>;
    // Tells the front-end that some service's status changed.
    using Announcer = std::function<void()>;

    // life: the engine's scope; its end kills the process and wakes every pause.
    ServiceSupervisor(std::string name, const Context& life, const EngineTimings& timings,
                      repository::Plugin& pluginRepo, LaunchResolver resolve, Announcer announce);
    ~ServiceSupervisor();
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    const std::string& name() const { return name_; }
    // Starts the process unless it runs. Callers that come while a start or restart is in flight
    // wait for it and share its outcome, so concurrent callers never start a second process.
    Status EnsureReady(const Context& ctx);
    // "running", "loading" or "stopped", as the front-end's status map shows it.
    std::string StatusText();

    // The engine's first start of the service: no port clearing and no pause. Shares the
    // serialisation of EnsureReady.
    Status StartInitial();
    // Stops the process and starts it again once beforeStart (its dependencies) succeeds.
    Status Restart(const Context& ctx, const std::function<Status()>& beforeStart);
    // "process not found: NAME" (kind not_found) when no process was registered, and nothing
    // changes; otherwise the phase becomes "stopped".
    Status Stop();
    // The engine's shutdown: kills the process without announcing.
    void StopForShutdown();

    // One watcher cycle: observe, decide, act. A service whose start is in flight is left to it.
    // beforeRestart readies what the service depends on before it is started again.
    void Watch(const std::string& healthURL, const std::function<Status()>& beforeRestart);

    Phase phase();
    bool processRunning();
    // Marks the row "failed" without touching the process (a damaged plugin).
    void SetFailed();

private:
    using Clock = WatchState::Clock;
    enum class StartKind { initial, single };

    // Runs work as the one start in flight; a caller arriving meanwhile shares its outcome when
    // join is set, else waits for it to end and then runs its own.
    Status serialised(const Context& ctx, bool join, const std::function<Status()>& work);
    Status launch(StartKind kind);
    void enter(Phase phase, bool starting);
    void setPhase(Phase phase);
    // The supervisor is the only writer of its row's service status, always in phaseText's
    // words; the front-end's three texts are derived from the live phase (StatusText), not stored.
    void writeRow(Phase phase);

    std::string name_;
    Context life_;
    EngineTimings timings_;
    repository::Plugin& pluginRepo_;
    LaunchResolver resolve_;
    Announcer announce_;
    ProcessManager processes_;

    std::mutex mu_;
    std::condition_variable changed_;
    WatchState state_;
    bool inFlight_ = false;
    std::uint64_t generation_ = 0;  // completed starts
    Status outcome_;                // of the last completed start
};

}  // namespace orvane::service
