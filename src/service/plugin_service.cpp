/*
 * Carries a plugin through its life on this machine: the installer builds its virtual environment,
 * the repository row records the outcome, and the engine starts or stops the service. Progress
 * goes out through a publisher made for each install or download around the emitter set at that
 * moment. The model download runs in the background, tied to life_, which Shutdown cancels before
 * joining the task. The mutex guards only the emitter pointer.
 */
#include "service/plugin_service.h"

#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/lines.h"
#include "core/log.h"
#include "installer/installer.h"
#include "osexec/osexec.h"
#include "system/process_manager.h"

namespace orvane::service {

namespace {

// A script line longer than this is passed on in pieces so that both pipes keep draining.
constexpr std::size_t kMaxScriptLine = 64 * 1024;

#ifdef _WIN32
constexpr const char* kVenvPython = "Scripts/python.exe";
#else
constexpr const char* kVenvPython = "bin/python";
#endif

installer::Event messageEvent(std::string message) {
    installer::Event e;
    e.Message = std::move(message);
    return e;
}

}  // namespace

// Parsing without exceptions turns bad JSON into a non-object, which ends as a plain line. For
// example {"type":"progress","step":"base","progress":40} becomes an event with message "base" and
// progress 40, while {"type":"log","message":5} has a value of the wrong type and is shown as the
// raw line.
std::optional<installer::Event> downloadLineEvent(std::string_view line) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        // Missing and null keys read as empty text; nullopt is kept for a value of the wrong type,
        // which rejects the whole object.
        if (it == j.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::optional<std::string> type, message, step;
    std::optional<int> progress = 0;
    if (j.is_object()) {
        type = text("type");
        message = text("message");
        step = text("step");
        if (auto it = j.find("progress"); it != j.end() && !it->is_null()) {
            progress = it->is_number_integer() ? std::optional<int>(it->get<int>()) : std::nullopt;
        }
    }
    // Anything that is not an object of that shape is a plain line for the user.
    if (!j.is_object() || !type || !message || !step || !progress) return messageEvent(std::string(line));
    if (*type == "log") return messageEvent(*message);
    if (*type == "progress") {
        installer::Event e = messageEvent(*step);
        e.Progress = *progress;
        return e;
    }
    // Reached by well-formed objects of another type or of none, such as {"step":"base"}: they are
    // dropped, not shown.
    return std::nullopt;
}

PluginService::PluginService(repository::Plugin& pluginRepo, repository::Settings& settingsRepo, std::string repoAIRoot,
                             std::string installRoot, AIEngine& engine)
    : pluginRepo_(pluginRepo),
      settingsRepo_(settingsRepo),
      repoAIRoot_(std::move(repoAIRoot)),
      installRoot_(std::move(installRoot)),
      engine_(engine),
      life_(Context::background()) {
    auto [life, end] = Context::withCancel(Context::background());
    life_ = life;
    endLife_ = end;
}

PluginService::~PluginService() { Shutdown(); }

void PluginService::Shutdown() {
    // Cancelling has to come first, as it kills a running script and lets the task finish. Joining
    // first would wait for the download to end by itself.
    endLife_();
    downloads_.joinAll();
}

void PluginService::SetEmitter(EventEmitter* emitter) {
    std::lock_guard lk(mu_);
    emitter_ = emitter;
}

std::string PluginService::manifestPath() const {
    return joinPath(repoAIRoot_, "installer", "manifest", "runtime.json");
}

// Checks that fail before the "installing" write leave the row as it was; a failing installer run
// or GPU check marks it failed. Only after these steps is the plugin recorded as installed and
// enabled. If the service then does not start, the error is returned but both records stay.
Status PluginService::InstallPlugin(const Context& ctx, const std::string& name, const std::string& torchProfile) {
    auto row = TRY(pluginRepo_.GetByName(name));
    if (row.Installed) return fail("plugin already installed");
    EventEmitter* emitter;
    {
        std::lock_guard lk(mu_);
        emitter = emitter_;
    }
    InstallEventPublisher publisher(emitter, kPluginInstallChannel);
    auto in = TRY(installer::Installer::New(manifestPath(), repoAIRoot_, installRoot_, &publisher));
    auto plugin = in->Manifest().Plugins.find(name);
    if (plugin == in->Manifest().Plugins.end()) return failf("plugin not defined in runtime manifest: {}", name);
    // The row records progress for the user; a failed write must not stop the installation.
    (void)pluginRepo_.UpdateInstallStatus(name, false, "installing", "");
    if (auto s = in->RunPlugin(ctx, torchProfile, name); !s) {
        (void)pluginRepo_.MarkInstallFailed(name, s.error().message());
        return s;
    }
    std::string venv = joinPath(installRoot_, plugin->second.VenvPath);
    if (torchProfile == "gpu") {
        if (auto s = verifyGPU(ctx, name, venv, publisher); !s) {
            (void)pluginRepo_.MarkInstallFailed(name, s.error().message());
            return s;
        }
    }
    TRY(pluginRepo_.UpdateInstallStatus(name, true, "installed", venv));
    TRY(pluginRepo_.SetEnabled(name, true));
    (void)pluginRepo_.UpdateError(name, "");
    return engine_.EnsurePluginReady(ctx, name);
}

Status PluginService::verifyGPU(const Context& ctx, const std::string& name, const std::string& venv,
                                installer::Publisher& publisher) {
    auto event = [&](std::string state, std::string message, std::string line) {
        publisher.Publish(ctx,
                          installer::Event{"verify_gpu", std::move(state), 100, std::move(message), std::move(line)});
    };
    osexec::Command cmd;
    cmd.program = joinPath(venv, kVenvPython);
    cmd.args = {joinPath(repoAIRoot_, "services", "check_gpu.py")};
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    auto out = osexec::run(ctx, cmd);
    if (!out) return failWrap(out.error(), "check the GPU");
    auto answer = nlohmann::json::parse(out->out, nullptr, /*allow_exceptions=*/false);
    // The answer counts only with a successful exit and a JSON object on stdout. Otherwise the
    // error carries stderr, or stdout when stderr is empty.
    if (!out->status.success() || !answer.is_object()) {
        return failf("check the GPU: {}: {}", out->status.text(), out->err.empty() ? out->out : out->err);
    }
    if (answer.value("gpu", false)) {
        event("log", "", fmt::format("✔ GPU ready: {} on {}", answer.value("library", ""), answer.value("device", "")));
        return {};
    }
    std::string reason = answer.value("reason", "no reason given");
    // Only a stored "1" lets the install go on; a missing setting or a failed read counts as no.
    if (auto choice = settingsRepo_.Get(kContinueOnCPUSetting); choice && *choice == "1") {
        event("log", "", fmt::format("⚠ The GPU is not usable ({}): {} runs on the CPU, as chosen", reason, name));
        return {};
    }
    auto message = fmt::format(
        "the GPU is not usable from the {} environment ({}); check \"Continue on the CPU\" to install it for the CPU",
        name, reason);
    event("failed", message, "");
    return fail(message);
}

Status PluginService::UninstallPlugin(const std::string& name) {
    // Not running is fine: there is nothing to stop.
    (void)engine_.StopPlugin(Context::background(), name);
    auto row = TRY(pluginRepo_.GetByName(name));
    if (!row.Installed) return {};
    auto in = TRY(installer::Installer::New(manifestPath(), repoAIRoot_, installRoot_, nullptr));
    auto plugin = in->Manifest().Plugins.find(name);
    if (plugin == in->Manifest().Plugins.end()) return failf("plugin not defined in runtime manifest: {}", name);
    std::error_code ec;
    std::filesystem::remove_all(joinPath(installRoot_, plugin->second.VenvPath), ec);
    // The row still says installed, so the uninstall can be tried again. A folder that is already
    // gone is no error for remove_all, and the row is then updated as usual.
    if (ec) return failf("remove venv of {}: {}", name, ec.message());
    return pluginRepo_.UpdateInstallStatus(name, false, "not_installed", "");
}

Status PluginService::EnablePlugin(const Context& ctx, const std::string& name) {
    auto row = TRY(pluginRepo_.GetByName(name));
    if (!row.Installed) return fail("plugin not installed");
    if (row.Enabled) return {};
    // Stored before the start, so a service that fails to start leaves the plugin enabled.
    TRY(pluginRepo_.SetEnabled(name, true));
    return engine_.EnsurePluginReady(ctx, name);
}

Status PluginService::DisablePlugin(const Context& ctx, const std::string& name) {
    // Stored first, so the plugin stays disabled even when stopping its service fails.
    TRY(pluginRepo_.SetEnabled(name, false));
    auto stopped = engine_.StopPlugin(ctx, name);
    // A service that is not running is as stopped as disabling asks for.
    if (!stopped && stopped.error().is(Errc::not_found)) return {};
    return stopped;
}

Result<std::vector<repository::PluginRow>> PluginService::ListPlugins(const Context&) {
    auto rows = TRY(pluginRepo_.List());
    auto phases = engine_.ServiceStatuses();
    for (auto& r : rows) {
        // A plugin for which the engine reports no phase, or an empty one, keeps the status from
        // its row.
        if (auto it = phases.find(r.Name); it != phases.end() && !it->second.empty()) r.ServiceStatus = it->second;
    }
    return rows;
}

Status PluginService::DownloadQwenModels(const Context&) {
    EventEmitter* emitter = nullptr;
    {
        std::lock_guard lk(mu_);
        emitter = emitter_;
    }
    auto publisher = std::make_shared<InstallEventPublisher>(emitter, kPluginInstallChannel);
    // The task outlives this call, so it shares ownership of the publisher and holds its own copy
    // of life_; the caller's context does not end it. The captured this stays valid because the
    // destructor joins the task.
    downloads_.spawn([this, publisher, life = life_] { download(life, *publisher); });
    return {};
}

void PluginService::download(const Context& life, installer::Publisher& publisher) {
    osexec::Command cmd;
    std::error_code ec;
    // The child starts in the services folder, where a relative interpreter path could point
    // elsewhere, so it is resolved against the current folder first.
    auto python = std::filesystem::absolute(joinPath(installRoot_, "venv_qwen", kVenvPython), ec);
    cmd.program = ec ? joinPath(installRoot_, "venv_qwen", kVenvPython) : python.string();
    cmd.args = {"preload_models.py"};
    cmd.dir = joinPath(installRoot_, "services");
    cmd.env = osexec::mergeEnvironment(osexec::currentEnvironment(),
                                       {"HF_HUB_DISABLE_SYMLINKS=1", "HF_HUB_DISABLE_SYMLINKS_WARNING=1"});
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    auto started = osexec::start(cmd);
    if (!started) {
        publisher.Publish(life, messageEvent("❌ Failed to start: " + started.error().message()));
        return;
    }
    std::shared_ptr<osexec::Child> child = std::move(*started);
    // Only the end of the application stops a download.
    auto kill = life.onCancel([child] { child->kill(); });
    auto relay = [&](osexec::Fd fd) {
        lines::readLines(fd.get(), kMaxScriptLine, [&](std::string_view line) {
            if (auto e = downloadLineEvent(line)) publisher.Publish(life, *e);
        });
    };
    // Both pipes are drained at once, stderr on its own thread and stdout on this one. Read one
    // after the other, the script could block on a full stderr pipe while this side waits for
    // stdout to end. Events can therefore be published from two threads at a time.
    std::thread errReader(relay, std::move(child->stderrPipe()));
    relay(std::move(child->stdoutPipe()));
    errReader.join();
    // Waited for only after both streams have ended, so the closing event follows the script's
    // last line.
    auto status = child->wait();
    if (!status.success()) {
        publisher.Publish(life, messageEvent("Download failed: " + status.text()));
        return;
    }
    publisher.Publish(life, messageEvent("All models downloaded"));
    // The user can download again if this write is lost; nothing else depends on it.
    (void)settingsRepo_.Set("qwen_models_downloaded", "1");
}

}  // namespace orvane::service
