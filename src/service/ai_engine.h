#pragma once
// The AI engine: installs the private runtime, starts one service process per installed and
// enabled plugin, watches their health, recovers the ones that stop or stop answering, keeps
// the plugin rows' runtime status current and tells the front-end which services run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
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
#include "installer/installer.h"
#include "installer/manifest.h"
#include "jobs/engine.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "system/environment.h"
#include "system/process_manager.h"

namespace orvane::client {
class WhisperClient;
}

namespace orvane::service {

// Every timing of the engine. The defaults are the product's; tests shorten them.
struct EngineTimings {
    std::chrono::milliseconds tick{2000};           // one watcher cycle
    std::chrono::milliseconds startGrace{600'000};  // a starting service may stay silent this long
    std::chrono::milliseconds stableAfter{60'000};  // healthy this long since its start: "stable"
    int failedProbesBeforeRestart = 5;              // consecutive, process running
    int ticksWithoutProcessBeforeRecovery = 3;      // consecutive
    int readyChecks = 4;                            // EnsurePluginReady's wait for a process
    std::chrono::milliseconds readyCheckInterval{250};
    std::chrono::milliseconds restartPause{500};  // RestartPlugin, before starting again
    std::chrono::milliseconds startPause{1000};   // single start, before the process is created
};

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
    AIEngine(const Environment& env, const std::string& repoAIRoot, const std::string& installRoot,
             repository::Plugin& pluginRepo, repository::Settings& settingsRepo, EngineTimings timings = {});
    // Ends the watcher and every service process.
    ~AIEngine() override;
    AIEngine(const AIEngine&) = delete;
    AIEngine& operator=(const AIEngine&) = delete;

    // The shell's lifecycle context and its events, handed over by the startup hook. Before
    // that, status events are replaced by a warning line.
    void SetContext(const Context& ctx, EventEmitter* emitter);

    orvane::Status EnsureInstalled(const Context& ctx, const std::string& torchProfile,
                                   installer::Publisher* publisher);
    // The base installation, holding the engine's lock throughout.
    orvane::Status Install(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher);
    bool IsInstalled() const;
    Result<installer::InstalledManifest> LoadInstalledRuntime() const;

    // Starts every eligible plugin's service that is not running, then the health watcher.
    orvane::Status Start(const Context& ctx);
    // Ends the watcher and every service process; called once, at shutdown. Later starts are
    // refused.
    orvane::Status Stop(const Context& ctx);

    orvane::Status EnsurePluginReady(const Context& ctx, const std::string& name) override;
    orvane::Status RestartPlugin(const Context& ctx, const std::string& name);
    orvane::Status StopPlugin(const Context& ctx, const std::string& name);
    Result<std::vector<std::string>> ResolveDependencies(const std::string& name);
    // RestartPlugin on a task of the engine's own, under its lifecycle; the result is only
    // recorded in the plugin's row. Stop waits for such tasks.
    void RestartInBackground(const std::string& name);

    // One entry per plugin row; an unreadable plugin table gives an empty map.
    StatusMap Status();

    client::WhisperClient* Whisper() const;
    void SetWhisperClient(client::WhisperClient* client);

    const Environment& env() const { return env_; }
    const std::string& installRoot() const { return installRoot_; }
    const std::string& repoAIRoot() const { return repoAIRoot_; }
    ProcessManager& processes() { return processManager_; }

    // The whole environment a service is started with.
    std::vector<std::string> buildServiceEnv();
    std::string getWhisperModel();
    std::string getQwenCloneModel();
    std::string getQwenCustomModel();

    // One watcher cycle, as the watcher runs it every tick.
    void watchCycle();

private:
    using Clock = std::chrono::steady_clock;

    Result<std::vector<repository::PluginRow>> loadInstalledPlugins();
    orvane::Status startSinglePlugin(const std::string& name);
    orvane::Status ensureReady(const Context& ctx, const std::string& name, std::vector<std::string>& chain);
    orvane::Status clearStrayPort(std::int64_t port, const std::string& servicesDir);
    void setRuntimeStatus(const std::string& name, const std::string& status);
    // Phase "starting" from now, no failures.
    void markStarting(const std::string& name);
    // An installed plugin whose runtime entry or interpreter is gone: no longer installed, with
    // the reason as its error.
    void markDamaged(const std::string& name, const std::string& why);
    void emitStatus();
    void watchServiceHealth();
    std::string modelSetting(const char* key, const char* fallback);
    std::string healthURL(std::int64_t port) const;
    bool stopping() const;

    Environment env_;
    std::string repoAIRoot_;
    std::string installRoot_;
    std::string manifestPath_;
    std::string runtimeManifestPath_;
    repository::Plugin& pluginRepo_;
    repository::Settings& settingsRepo_;
    EngineTimings timings_;
    ProcessManager processManager_;

    // Services live as long as the engine, not as long as whoever asked for them.
    Context life_;
    CancelFunc endLife_;

    std::mutex mu_;  // held for a whole installation and through Stop
    std::map<std::string, int> healthFailures_;
    std::map<std::string, std::string> servicePhases_;
    std::map<std::string, Clock::time_point> serviceStartTime_;
    bool watching_ = false;
    // The installer of the last installation, and the publisher it reports to (the installer does
    // not own it, so the engine keeps it as long as the installer).
    class HeldPublisher;
    std::unique_ptr<HeldPublisher> installPublisher_;
    std::unique_ptr<installer::Installer> installer_;

    // The lifecycle context, the emitter, the transcription client and the services' install root.
    mutable std::mutex shareMu_;
    std::optional<Context> ctx_;
    EventEmitter* emitter_ = nullptr;
    client::WhisperClient* whisperClient_ = nullptr;

    // The watcher thread and how it is told to end.
    std::mutex watchMu_;
    std::condition_variable watchCv_;
    bool watchEnd_ = false;
    std::jthread watcher_;
    std::atomic<bool> stopped_{false};

    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex tasksMu_;
    std::list<Task> tasks_;
    void joinTasks();
};

}  // namespace orvane::service
