#pragma once
// The AI plugins as the user manages them: install, uninstall, enable, disable, the listing with
// each service's live phase, and the download of the speech models.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/task_group.h"
#include "repository/plugin_repository.h"
#include "repository/settings_repository.h"
#include "service/ai_engine.h"
#include "system/install_event.h"

namespace orvane::service {

inline constexpr const char* kPluginInstallChannel = "plugin_install_event";
// "1" when a GPU install whose venv cannot reach the GPU may go on and run on the CPU; the user
// sets it in the plugins view.
inline constexpr const char* kContinueOnCPUSetting = "continue_on_cpu";

// What one line of the model-download script becomes: nothing for an unknown "type".
std::optional<installer::Event> downloadLineEvent(std::string_view line);

class PluginService {
public:
    PluginService(repository::Plugin& pluginRepo, repository::Settings& settingsRepo, std::string repoAIRoot,
                  std::string installRoot, AIEngine& engine);
    // Ends a model download still running and waits for its readers.
    ~PluginService();
    PluginService(const PluginService&) = delete;
    PluginService& operator=(const PluginService&) = delete;

    // The front-end's events, handed over by the startup hook; events before it are dropped.
    void SetEmitter(EventEmitter* emitter);

    Status InstallPlugin(const Context& ctx, const std::string& name, const std::string& torchProfile);
    Status UninstallPlugin(const std::string& name);
    Status EnablePlugin(const Context& ctx, const std::string& name);
    // Stores the plugin as disabled and stops its service; a service that is not running is
    // no error.
    Status DisablePlugin(const Context& ctx, const std::string& name);
    // The rows with the front-end's text of each service's live phase ("running", "loading" or
    // "stopped") in place of the phase its supervisor stored.
    Result<std::vector<repository::PluginRow>> ListPlugins(const Context& ctx);
    // Starts the download in the background and returns at once; its outcome arrives as events
    // and as the setting "qwen_models_downloaded".
    Status DownloadQwenModels(const Context& ctx);

    // Kills a download still running and waits for its tasks (shutdown).
    void Shutdown();

private:
    std::string manifestPath() const;
    // After a GPU install: whether the venv's libraries reach the GPU (pip may have taken a
    // CPU-only build). Fails with the reason unless the user chose to continue on the CPU.
    Status verifyGPU(const Context& ctx, const std::string& name, const std::string& venv,
                     installer::Publisher& publisher);
    void download(const Context& life, installer::Publisher& publisher);

    repository::Plugin& pluginRepo_;
    repository::Settings& settingsRepo_;
    std::string repoAIRoot_;
    std::string installRoot_;
    AIEngine& engine_;

    std::mutex mu_;
    EventEmitter* emitter_ = nullptr;
    Context life_;
    CancelFunc endLife_;
    TaskGroup downloads_;
};

}  // namespace orvane::service
