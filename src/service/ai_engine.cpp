#include "service/ai_engine.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#include <csignal>
#endif

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "osexec/osexec.h"
#include "system/health.h"

namespace orvane::service {

namespace {

constexpr const char* kPhaseStarting = "starting";
constexpr const char* kPhaseRunning = "running";
constexpr const char* kPhaseStable = "stable";

std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    auto end = s.find_last_not_of(ws);
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

#ifndef _WIN32
// The arguments a process was started with, or nothing when they cannot be read.
std::vector<std::string> commandLineOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}
#endif

}  // namespace

// Forwards to the caller's publisher while an installation runs and drops events afterwards, so
// the installer the engine keeps never points at a publisher that has gone.
class AIEngine::HeldPublisher : public installer::Publisher {
public:
    explicit HeldPublisher(installer::Publisher* target) : target_(target) {}
    void Publish(const Context& ctx, const installer::Event& event) override {
        std::lock_guard lk(mu_);
        if (target_) target_->Publish(ctx, event);
    }
    void detach() {
        std::lock_guard lk(mu_);
        target_ = nullptr;
    }

private:
    std::mutex mu_;
    installer::Publisher* target_;
};

AIEngine::AIEngine(const Environment& env, const std::string& repoAIRoot, const std::string& installRoot,
                   repository::Plugin& pluginRepo, repository::Settings& settingsRepo, EngineTimings timings)
    : env_(env),
      repoAIRoot_(repoAIRoot),
      installRoot_(installRoot),
      manifestPath_(joinPath(repoAIRoot, "installer", "manifest", "runtime.json")),
      runtimeManifestPath_(joinPath(installRoot, "runtime_manifest.json")),
      pluginRepo_(pluginRepo),
      settingsRepo_(settingsRepo),
      timings_(timings),
      life_(Context::background()) {
    env_.InstallRoot = installRoot;
    auto [life, end] = Context::withCancel(Context::background());
    life_ = life;
    endLife_ = end;
}

AIEngine::~AIEngine() {
    stopped_ = true;
    endLife_();
    {
        std::lock_guard lk(watchMu_);
        watchEnd_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    joinTasks();
    processManager_.StopAll();
}

void AIEngine::joinTasks() {
    std::list<Task> tasks;
    {
        std::lock_guard lk(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
        if (t.thread.joinable()) t.thread.join();
    }
}

void AIEngine::RestartInBackground(const std::string& name) {
    std::lock_guard lk(tasksMu_);
    if (stopping()) return;
    tasks_.remove_if([](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([this, name, done] {
                              // Its failure is recorded in the plugin's row; there is no caller to tell.
                              (void)RestartPlugin(life_, name);
                              *done = true;
                          })});
}

void AIEngine::SetContext(const Context& ctx, EventEmitter* emitter) {
    std::lock_guard lk(shareMu_);
    ctx_ = ctx;
    emitter_ = emitter;
}

bool AIEngine::IsInstalled() const {
    struct stat st {};
    return ::stat(runtimeManifestPath_.c_str(), &st) == 0;
}

Result<installer::InstalledManifest> AIEngine::LoadInstalledRuntime() const {
    auto text = installer::ReadWholeFile(runtimeManifestPath_);
    if (!text) return fail(text.error());
    return installer::ParseInstalledManifest(*text);
}

orvane::Status AIEngine::EnsureInstalled(const Context& ctx, const std::string& torchProfile,
                                         installer::Publisher* publisher) {
    if (IsInstalled()) {
        auto rt = LoadInstalledRuntime();
        if (rt) return {};
        // Truncated or corrupt: what it recorded is lost, so the runtime is installed again and
        // the plugins it named are offered for installation again by Start.
        log::out(fmt::format("installed runtime manifest unreadable ({}); installing the runtime again",
                             rt.error().message()));
    }
    return Install(ctx, torchProfile, publisher);
}

orvane::Status AIEngine::Install(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher) {
    std::lock_guard lk(mu_);
    auto held = std::make_unique<HeldPublisher>(publisher);
    auto in = installer::Installer::New(manifestPath_, repoAIRoot_, installRoot_, held.get());
    if (!in) return fail(in.error());
    installer_ = std::move(*in);
    installPublisher_ = std::move(held);
    auto result = installer_->Run(ctx, torchProfile, /*baseOnly=*/true);
    installPublisher_->detach();
    return result;
}

Result<std::vector<repository::PluginRow>> AIEngine::loadInstalledPlugins() {
    auto rows = pluginRepo_.List();
    if (!rows) return fail(rows.error());
    std::vector<repository::PluginRow> eligible;
    for (auto& r : *rows) {
        if (r.Installed && r.Enabled && r.InstallStatus == "installed") eligible.push_back(std::move(r));
    }
    return eligible;
}

std::string AIEngine::healthURL(std::int64_t port) const { return fmt::format("http://127.0.0.1:{}/health", port); }

bool AIEngine::stopping() const { return stopped_.load(); }

void AIEngine::setRuntimeStatus(const std::string& name, const std::string& status) {
    // The row is a report; a failed write must not stop a start or a recovery.
    (void)pluginRepo_.UpdateRuntimeStatus(name, status);
}

void AIEngine::markDamaged(const std::string& name, const std::string& why) {
    // The row stops counting as installed, so the watcher leaves the plugin alone and the user
    // can install it again, which mends it.
    log::out(fmt::format("{}; the plugin must be installed again", why));
    (void)pluginRepo_.MarkInstallFailed(name, why + "; install the plugin again");
    setRuntimeStatus(name, "failed");
}

void AIEngine::markStarting(const std::string& name) {
    std::lock_guard lk(mu_);
    servicePhases_[name] = kPhaseStarting;
    serviceStartTime_[name] = Clock::now();
    healthFailures_[name] = 0;
}

std::string AIEngine::modelSetting(const char* key, const char* fallback) {
    auto v = settingsRepo_.Get(key);
    if (!v || v->empty()) return fallback;
    return *v;
}

std::string AIEngine::getWhisperModel() { return modelSetting("whisper_model", kDefaultWhisperModel); }
std::string AIEngine::getQwenCloneModel() { return modelSetting("qwen_voice_clone_model", kDefaultQwenCloneModel); }
std::string AIEngine::getQwenCustomModel() { return modelSetting("qwen_voice_custom_model", kDefaultQwenCustomModel); }

std::vector<std::string> AIEngine::buildServiceEnv() {
    std::string root;
    {
        std::lock_guard lk(shareMu_);
        root = env_.InstallRoot;
    }
    std::error_code ec;
    std::string ffmpeg = joinPath(root, "ffmpeg", std::string("ffmpeg") + kExeSuffix);
    auto abs = std::filesystem::absolute(ffmpeg, ec);
    if (!ec) ffmpeg = abs.lexically_normal().string();
    const char* inherited = std::getenv("PATH");
    std::string path = std::filesystem::path(ffmpeg).parent_path().string() + kPathListSeparator +
                       joinPath(root, "sox") + kPathListSeparator + (inherited ? inherited : "");
    return osexec::mergeEnvironment(
        osexec::currentEnvironment(),
        {"FFMPEG_PATH=" + ffmpeg, "FFMPEG_BINARY=" + ffmpeg, "PATH=" + path, "WHISPER_MODEL=" + getWhisperModel(),
         "QWEN_MODEL=" + getQwenCloneModel(), "QWEN_CUSTOM_MODEL=" + getQwenCustomModel()});
}

orvane::Status AIEngine::Start(const Context&) {
    log::out("AIEngine.Start CALLED");
    if (stopping()) return fail("AI engine stopped");
    if (!IsInstalled()) return fail("AI runtime not installed");
    log::out("Starting AI services...");
    auto rt = LoadInstalledRuntime();
    if (!rt) return fail(rt.error());
    {
        std::lock_guard lk(shareMu_);
        env_.InstallRoot = rt->InstallRoot;
    }
    auto plugins = loadInstalledPlugins();
    if (!plugins) return fail(plugins.error());
    auto env = buildServiceEnv();
    for (const auto& p : *plugins) {
        auto it = rt->Plugins.find(p.Name);
        if (it == rt->Plugins.end()) {
            markDamaged(p.Name, fmt::format("plugin {} missing in runtime manifest", p.Name));
            continue;
        }
        if (!osexec::lookPath(it->second.Python)) {
            markDamaged(p.Name, fmt::format("python of plugin {} not found: {}", p.Name, it->second.Python));
            continue;
        }
        if (processManager_.IsRunning(p.Name)) {
            setRuntimeStatus(p.Name, "running");
            continue;
        }
        markStarting(p.Name);
        setRuntimeStatus(p.Name, "starting");
        std::string script = joinPath(rt->InstallRoot, "services", it->second.Entry);
        if (auto s = processManager_.StartProcessWithEnv(life_, p.Name, it->second.Python, {script}, env, false); !s) {
            setRuntimeStatus(p.Name, "failed");
            return fail(Error(fmt::format("start plugin {}: {}", p.Name, s.error().message()), s.error()));
        }
    }
    emitStatus();
    watchServiceHealth();
    return {};
}

orvane::Status AIEngine::clearStrayPort(std::int64_t port, const std::string& servicesDir) {
#ifdef _WIN32
    (void)port;
    (void)servicesDir;
    return {};
#else
    if (!osexec::lookPath("lsof")) return {};
    osexec::Command cmd;
    cmd.program = "lsof";
    // Only the listener: a bare ":PORT" also lists every client of the port, this process included.
    cmd.args = {"-ti", fmt::format("tcp:{}", port), "-sTCP:LISTEN"};
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::null;
    auto out = osexec::run(life_, cmd);
    if (!out || !out->status.success()) return {};
    std::istringstream lines(trim(out->out));
    std::string pid;
    const std::string ours = std::filesystem::path(servicesDir).lexically_normal().string() + "/";
    while (std::getline(lines, pid)) {
        pid = trim(pid);
        if (pid.empty()) continue;
        bool serviceOfOurs = false;
        if (pid != std::to_string(::getpid())) {
            for (const auto& arg : commandLineOf(pid)) {
                if (std::filesystem::path(arg).lexically_normal().string().starts_with(ours)) serviceOfOurs = true;
            }
        }
        if (!serviceOfOurs) {
            log::outf("port {} is taken by another program (pid {})", port, pid);
            return failf("port {} is taken by another program (pid {})", port, pid);
        }
        log::outf("KILLING OLD PROCESS on port {} pid: {}", port, pid);
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    return {};
#endif
}

orvane::Status AIEngine::startSinglePlugin(const std::string& name) {
    auto rt = LoadInstalledRuntime();
    if (!rt) return fail(rt.error());
    auto it = rt->Plugins.find(name);
    if (it == rt->Plugins.end()) return failf("plugin not found in runtime: {}", name);
    // A running service of ours listens on the port; clearing it first would kill it.
    if (processManager_.IsRunning(name)) return {};
    std::string services = joinPath(rt->InstallRoot, "services");
    if (auto s = clearStrayPort(it->second.Port, services); !s) {
        setRuntimeStatus(name, "failed");
        return s;
    }
    std::string script = joinPath(services, it->second.Entry);
    auto env = buildServiceEnv();
    setRuntimeStatus(name, "loading");
    markStarting(name);
    emitStatus();
    if (!life_.sleepFor(timings_.startPause) || stopping()) return fail("AI engine stopped");
    if (auto s = processManager_.StartProcessWithEnv(life_, name, it->second.Python, {script}, env, false); !s) {
        setRuntimeStatus(name, "failed");
        return s;
    }
    {
        std::lock_guard lk(mu_);
        healthFailures_[name] = 0;
    }
    emitStatus();
    return {};
}

orvane::Status AIEngine::EnsurePluginReady(const Context& ctx, const std::string& name) {
    std::vector<std::string> chain;
    return ensureReady(ctx, name, chain);
}

orvane::Status AIEngine::ensureReady(const Context& ctx, const std::string& name, std::vector<std::string>& chain) {
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
        std::string path;
        for (const auto& n : chain) path += n + " -> ";
        return fail("dependency cycle: " + path + name);
    }
    chain.push_back(name);
    auto row = pluginRepo_.GetByName(name);
    if (!row) return fail(row.error());
    if (!row->Installed) return failf("plugin {} not installed", name);
    if (!row->Enabled) return failf("plugin {} disabled", name);
    auto deps = ResolveDependencies(name);
    if (!deps) return fail(deps.error());
    for (const auto& dep : *deps) {
        if (auto s = ensureReady(ctx, dep, chain); !s) {
            return fail(Error(fmt::format("{} requires {}: {}", name, dep, s.error().message()), s.error()));
        }
    }
    chain.pop_back();

    auto ready = [&] {
        setRuntimeStatus(name, "loading");
        emitStatus();
        return orvane::Status{};
    };
    if (processManager_.IsRunning(name)) return ready();
    // Another caller may be starting it right now; give its process a moment to appear.
    for (int i = 0; i < timings_.readyChecks; ++i) {
        if (!ctx.sleepFor(timings_.readyCheckInterval)) return fail(*ctx.err());
        if (processManager_.IsRunning(name)) return ready();
    }
    if (!processManager_.IsRunning(name)) return startSinglePlugin(name);
    setRuntimeStatus(name, "running");
    return {};
}

Result<std::vector<std::string>> AIEngine::ResolveDependencies(const std::string& name) {
    auto row = pluginRepo_.GetByName(name);
    if (!row) return fail(row.error());
    std::vector<std::string> deps;
    if (!row->Dependencies.Valid || trim(row->Dependencies.String).empty()) return deps;
    try {
        deps = nlohmann::json::parse(row->Dependencies.String).get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        return failf("parse dependencies of {}: {}", name, e.what());
    }
    return deps;
}

orvane::Status AIEngine::RestartPlugin(const Context& ctx, const std::string& name) {
    (void)processManager_.StopProcess(name);  // not running is fine: it is started below
    setRuntimeStatus(name, "restarting");
    markStarting(name);
    if (!ctx.sleepFor(timings_.restartPause)) return fail(*ctx.err());
    return EnsurePluginReady(ctx, name);
}

orvane::Status AIEngine::StopPlugin(const Context&, const std::string& name) {
    if (auto s = processManager_.StopProcess(name); !s) return s;
    {
        std::lock_guard lk(mu_);
        healthFailures_[name] = 0;
        servicePhases_.erase(name);
        serviceStartTime_.erase(name);
    }
    setRuntimeStatus(name, "stopped");
    emitStatus();
    return {};
}

orvane::Status AIEngine::Stop(const Context&) {
    stopped_ = true;
    // Ends every service the engine started and wakes any pause of a start or a recovery, so the
    // watcher below ends within one cycle and can start nothing any more.
    endLife_();
    {
        std::lock_guard lk(watchMu_);
        watchEnd_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    joinTasks();
    {
        std::lock_guard lk(mu_);  // waits for an installation in progress
        processManager_.StopAll();
        if (auto plugins = loadInstalledPlugins()) {
            for (const auto& p : *plugins) {
                setRuntimeStatus(p.Name, "stopped");
                healthFailures_[p.Name] = 0;
            }
        }
        watching_ = false;
    }
    // Outside the lock: the status map takes it for any service that still reads as running.
    emitStatus();
    return {};
}

StatusMap AIEngine::Status() {
    StatusMap out;
    auto rows = pluginRepo_.List();
    if (!rows) return out;
    for (const auto& r : *rows) {
        std::string phase = "stopped";
        if (r.Installed && r.Enabled && processManager_.IsRunning(r.Name)) {
            std::lock_guard lk(mu_);
            auto it = servicePhases_.find(r.Name);
            bool answering = it != servicePhases_.end() && (it->second == kPhaseRunning || it->second == kPhaseStable);
            phase = answering ? "running" : "loading";
        }
        out[r.Name] = phase;
    }
    return out;
}

void AIEngine::emitStatus() {
    EventEmitter* emitter = nullptr;
    {
        std::lock_guard lk(shareMu_);
        if (ctx_) emitter = emitter_;
    }
    if (!emitter) {
        log::out("WARNING: emitStatus without ctx");
        return;
    }
    emitter->Emit(kServiceStatusChannel, nlohmann::json(Status()));
}

client::WhisperClient* AIEngine::Whisper() const {
    std::lock_guard lk(shareMu_);
    return whisperClient_;
}

void AIEngine::SetWhisperClient(client::WhisperClient* client) {
    std::lock_guard lk(shareMu_);
    whisperClient_ = client;
}

void AIEngine::watchServiceHealth() {
    log::out("WATCHER STARTED");
    std::lock_guard lk(mu_);
    if (watching_ || stopping()) return;
    watching_ = true;
    if (watcher_.joinable()) return;  // the thread of an earlier Start still ticks
    watcher_ = std::jthread([this] {
        auto next = Clock::now() + timings_.tick;
        for (;;) {
            {
                std::unique_lock wl(watchMu_);
                if (watchCv_.wait_until(wl, next, [this] { return watchEnd_; })) return;
            }
            watchCycle();
            next += timings_.tick;
            // A cycle longer than a tick: one due tick runs at once, the others are dropped.
            if (auto now = Clock::now(); next < now) next = now;
        }
    });
}

void AIEngine::watchCycle() {
    auto plugins = loadInstalledPlugins();
    if (!plugins || plugins->empty()) return;
    auto rt = LoadInstalledRuntime();
    if (!rt) return;
    for (const auto& p : *plugins) {
        if (stopping()) return;
        auto entry = rt->Plugins.find(p.Name);
        if (entry == rt->Plugins.end()) continue;
        const std::string& name = p.Name;
        std::string phase;
        std::optional<Clock::time_point> since;
        {
            std::lock_guard lk(mu_);
            if (auto it = servicePhases_.find(name); it != servicePhases_.end()) phase = it->second;
            if (auto it = serviceStartTime_.find(name); it != serviceStartTime_.end()) since = it->second;
        }
        auto now = Clock::now();
        bool withinGrace = since && now - *since < timings_.startGrace;
        std::string url = healthURL(entry->second.Port);

        if (processManager_.IsRunning(name)) {
            if (phase == kPhaseStarting) {
                if (CheckHTTPHealth(url)) {
                    {
                        std::lock_guard lk(mu_);
                        servicePhases_[name] = kPhaseRunning;
                        serviceStartTime_[name] = Clock::now();
                        healthFailures_[name] = 0;
                    }
                    setRuntimeStatus(name, "running");
                    continue;
                }
                if (withinGrace) {
                    setRuntimeStatus(name, "loading");
                    continue;
                }
                std::lock_guard lk(mu_);
                servicePhases_[name] = kPhaseRunning;
            }
            if (CheckHTTPHealth(url)) {
                {
                    std::lock_guard lk(mu_);
                    healthFailures_[name] = 0;
                    auto& ph = servicePhases_[name];
                    auto start = serviceStartTime_.find(name);
                    if (ph == kPhaseStarting) {
                        ph = kPhaseRunning;
                        serviceStartTime_[name] = Clock::now();
                    } else if (ph == kPhaseRunning && start != serviceStartTime_.end() &&
                               Clock::now() - start->second > timings_.stableAfter) {
                        ph = kPhaseStable;
                    }
                }
                setRuntimeStatus(name, "running");
                continue;
            }
            int failures = 0;
            std::string current;
            {
                std::lock_guard lk(mu_);
                failures = ++healthFailures_[name];
                current = servicePhases_[name];
            }
            setRuntimeStatus(name, "loading");
            if (failures >= timings_.failedProbesBeforeRestart && current != kPhaseStarting) {
                if (auto s = RestartPlugin(life_, name); !s) {
                    setRuntimeStatus(name, "failed");
                } else {
                    std::lock_guard lk(mu_);
                    healthFailures_[name] = 0;
                }
            }
            continue;
        }

        // The grace is for a process still loading its models; one that has already ended (it
        // stays registered) is recovered like any other stopped service.
        if (phase == kPhaseStarting && withinGrace && !processManager_.Exists(name)) {
            setRuntimeStatus(name, "starting");
            continue;
        }
        int failures = 0;
        {
            std::lock_guard lk(mu_);
            failures = ++healthFailures_[name];
        }
        setRuntimeStatus(name, "stopped");
        if (failures >= timings_.ticksWithoutProcessBeforeRecovery) {
            log::outf("Auto-recovery: restarting stopped plugin {}", name);
            if (auto s = startSinglePlugin(name); !s) {
                log::outf("Auto-recovery failed for {}: {}", name, s.error().message());
                setRuntimeStatus(name, "failed");
            } else {
                markStarting(name);
            }
        }
    }
    if (!stopping()) emitStatus();
}

}  // namespace orvane::service
