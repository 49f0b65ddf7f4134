#pragma once
// The AI engine: installs the private runtime and owns one supervisor per AI service. Callers
// (the facade, the plugin and settings services, the job handlers) ask it to make a service
// ready, restart or stop it, and for the status map the front-end shows; the supervisors start,
// watch and recover the processes.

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
#include "installer/installer.h"
#include "installer/manifest.h"
#include "jobs/engine.h"
#include "jobs/locks/gpu_lock.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/service_supervisor.h"
#include "service/service_watch.h"
#include "system/environment.h"

namespace orvane::service {

inline constexpr const char* kServiceStatusChannel = "ai_service_status";

// Model names the services get when their setting is missing or empty.
inline constexpr const char* kDefaultWhisperModel = "tiny";
inline constexpr const char* kDefaultQwenCloneModel = "Qwen3-TTS-12Hz-0.6B-Base";
inline constexpr const char* kDefaultQwenCustomModel = "Qwen3-TTS-12Hz-0.6B-CustomVoice";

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
    // Ends the watcher and every service process.
    ~AIEngine() override;
    AIEngine(const AIEngine&) = delete;
    AIEngine& operator=(const AIEngine&) = delete;

    // The shell's lifecycle context and its events, handed over by the startup hook. Before
    // that, status events are replaced by a warning line.
    void SetContext(const Context& ctx, EventEmitter* emitter);

    Status EnsureInstalled(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher);
    // The base installation; one at a time.
    Status Install(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher);
    bool IsInstalled() const;
    Result<installer::InstalledManifest> LoadInstalledRuntime() const;

    // Starts every eligible plugin's service that is not running, then the health watcher.
    Status Start(const Context& ctx);
    // Ends the watcher and every service process; called once, at shutdown. Later starts are
    // refused.
    Status Stop(const Context& ctx);

    Status EnsurePluginReady(const Context& ctx, const std::string& name) override;
    Status RestartPlugin(const Context& ctx, const std::string& name);
    Status StopPlugin(const Context& ctx, const std::string& name);
    Result<std::vector<std::string>> ResolveDependencies(const std::string& name);
    // RestartPlugin on a task of the engine's own, under its lifecycle, once no job holds the
    // job gate; the result is only recorded in the plugin's row. Stop waits for such tasks.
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
    // The service behind a plugin name (created on first use).
    AIService& service(const std::string& name) { return supervisor(name); }

    const Environment& env() const { return env_; }
    const std::string& installRoot() const { return installRoot_; }
    const std::string& repoAIRoot() const { return repoAIRoot_; }

    // The whole environment a service is started with.
    std::vector<std::string> buildServiceEnv();
    std::string getWhisperModel();
    std::string getQwenCloneModel();
    std::string getQwenCustomModel();

    // One watcher cycle, as the watcher runs it every tick.
    void watchCycle();

    // Plugins whose work goes to remote servers: not started, watched or recovered, and made
    // ready without a process. Empty: every plugin is local.
    void SetServedElsewhere(std::function<bool(const std::string&)> remote);

private:
    ServiceSupervisor& supervisor(const std::string& name);
    Result<LaunchPlan> launchPlan(const std::string& name);
    Result<std::vector<repository::PluginRow>> loadInstalledPlugins();
    // The plugin's own checks and its dependencies, readied before it; not the plugin itself.
    Status readyDependencies(const Context& ctx, const std::string& name);
    Status checkPlugin(const std::string& name);
    // An installed plugin whose runtime entry or interpreter is gone: no longer installed, with
    // the reason as its error.
    void markDamaged(const std::string& name, const std::string& why);
    void emitStatus();
    void watchServiceHealth();
    std::string modelSetting(const char* key, const char* fallback);
    bool stopping() const;

    Environment env_;
    std::string repoAIRoot_;
    std::string installRoot_;
    std::string manifestPath_;
    std::string runtimeManifestPath_;
    repository::Plugin& pluginRepo_;
    repository::Settings& settingsRepo_;
    EngineTimings timings_;
    jobs::GPULock* jobGate_;

    // Services live as long as the engine, not as long as whoever asked for them.
    Context life_;
    CancelFunc endLife_;

    std::mutex supervisorsMu_;
    std::map<std::string, std::unique_ptr<ServiceSupervisor>> supervisors_;

    // One installation at a time. The installer of the last one is kept with the publisher it
    // reports to (the installer does not own it).
    std::mutex installMu_;
    class HeldPublisher;
    std::unique_ptr<HeldPublisher> installPublisher_;
    std::unique_ptr<installer::Installer> installer_;

    // The lifecycle context, the emitter and the services' install root.
    mutable std::mutex shareMu_;
    std::optional<Context> ctx_;
    EventEmitter* emitter_ = nullptr;

    // The watcher thread and how it is told to end.
    std::mutex watchMu_;
    std::condition_variable watchCv_;
    bool watchEnd_ = false;
    bool watching_ = false;
    std::jthread watcher_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> serving_{false};

    TaskGroup tasks_;

    std::mutex elsewhereMu_;
    std::function<bool(const std::string&)> elsewhere_;
    bool servedElsewhere(const std::string& name);
};

}  // namespace orvane::service
