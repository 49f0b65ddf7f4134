#pragma once
// The AI engine: owns one supervisor per AI service, the health watcher that drives them and the
// status map the front-end shows. Callers (the facade, the plugin and settings services, the job
// handlers) ask it to make a service ready, restart or stop it; the supervisors start, watch and
// recover the processes. The runtime on disk is the RuntimeInstallation's, and how a service is
// started is the LaunchPlanner's.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/task_group.h"
#include "jobs/engine.h"
#include "jobs/locks/gpu_lock.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/launch_planner.h"
#include "service/runtime_installation.h"
#include "service/service_supervisor.h"
#include "service/service_watch.h"
#include "system/environment.h"

namespace orvane::service {

inline constexpr const char* kServiceStatusChannel = "ai_service_status";

// plugin name -> "running", "loading" or "stopped"
using StatusMap = std::map<std::string, std::string>;

class AIEngine : public jobs::PluginReadiness {
public:
    // env is copied; its install root is replaced by installRoot. Nothing is read from disk.
    // jobGate: the lock a running job holds; a background restart waits for it, so that a job
    // ends with the model it started with.
    AIEngine(const Environment& env, const std::string& repoAIRoot, const std::string& installRoot,
             repository::Plugin& pluginRepo, repository::Settings& settingsRepo, EngineTimings timings = {},
             jobs::GPULock* jobGate = nullptr);
    // Shutdown, without announcing it: whoever listened may be gone already.
    ~AIEngine() override;
    AIEngine(const AIEngine&) = delete;
    AIEngine& operator=(const AIEngine&) = delete;

    // The shell's lifecycle context and its events, handed over by the startup hook. Before
    // that, status events are replaced by a warning line.
    void SetContext(const Context& ctx, EventEmitter* emitter);

    RuntimeInstallation& runtime() { return runtime_; }
    const RuntimeInstallation& runtime() const { return runtime_; }

    // Starts every eligible plugin's service that is not running, then the health watcher.
    Status Start(const Context& ctx);
    // Ends the watcher, the background tasks and every service process, waits for an installation
    // in progress and announces the stopped services. Later starts are refused; a second call
    // does nothing.
    void Shutdown();

    Status EnsurePluginReady(const Context& ctx, const std::string& name) override;
    Status RestartPlugin(const Context& ctx, const std::string& name);
    Status StopPlugin(const Context& ctx, const std::string& name);
    Result<std::vector<std::string>> ResolveDependencies(const std::string& name);
    // RestartPlugin on a task of the engine's own, under its lifecycle, once no job holds the
    // job gate; the result is only recorded in the plugin's row. Shutdown waits for such tasks.
    void RestartInBackground(const std::string& name);
    // StopPlugin the same way, once no job holds the job gate: a job running on the service ends
    // there, and the next one goes where the work goes now. Nothing is stopped when, by then, the
    // plugin's work is no longer served elsewhere (the user switched back meanwhile).
    void StopOnceIdle(const std::string& name);

    // One entry per plugin row; an unreadable plugin table gives an empty map.
    StatusMap ServiceStatuses();
    // True once Start or a plugin's readiness has succeeded: jobs can be sent to the services.
    bool Serving() const { return serving_.load(); }
    // Names of the services whose processes run now.
    std::vector<std::string> RunningServices();

    const Environment& env() const { return env_; }

    // One watcher cycle, as the watcher runs it every tick.
    void watchCycle();

    // Plugins whose work goes to remote servers: not started, watched or recovered, and made
    // ready without a process. Empty: every plugin is local.
    void SetServedElsewhere(std::function<bool(const std::string&)> remote);

private:
    ServiceSupervisor& supervisor(const std::string& name);
    Result<std::vector<repository::PluginRow>> loadInstalledPlugins();
    // The plugin's own checks and its dependencies, readied before it; not the plugin itself.
    Status readyDependencies(const Context& ctx, const std::string& name);
    Status checkPlugin(const std::string& name);
    // An installed plugin whose runtime entry or interpreter is gone: no longer installed, with
    // the reason as its error.
    void markDamaged(const std::string& name, const std::string& why);
    void emitStatus();
    void watchServiceHealth();
    void endWatcher();
    bool stopping() const;
    bool servedElsewhere(const std::string& name);

    Environment env_;
    repository::Plugin& pluginRepo_;
    EngineTimings timings_;
    jobs::GPULock* jobGate_;
    RuntimeInstallation runtime_;
    LaunchPlanner planner_;

    // Services live as long as the engine, not as long as whoever asked for them.
    Context life_;
    CancelFunc endLife_;

    std::mutex supervisorsMu_;
    std::map<std::string, std::unique_ptr<ServiceSupervisor>> supervisors_;

    // What the engine is told from outside: the lifecycle context, the emitter and which plugins
    // are served elsewhere.
    std::mutex shareMu_;
    std::optional<Context> ctx_;
    EventEmitter* emitter_ = nullptr;
    bool silent_ = false;
    std::function<bool(const std::string&)> elsewhere_;

    // The watcher thread and how it is told to end.
    std::mutex watchMu_;
    std::condition_variable watchCv_;
    bool watchEnd_ = false;
    bool watching_ = false;
    std::jthread watcher_;
    std::atomic<bool> stopped_{false};
    std::once_flag shutdownOnce_;
    std::atomic<bool> serving_{false};

    TaskGroup tasks_;
};

}  // namespace orvane::service
