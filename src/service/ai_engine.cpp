/*
 * Keeps the local AI services in step with the plugin table and the runtime manifest. Start checks
 * the installed plugins, starts their services through one supervisor per name and launches a
 * watcher thread that runs watchCycle on each tick; EnsurePluginReady brings up a plugin after its
 * dependencies. Restarts and stops asked for in the background run as tasks that first take the
 * job gate, if there is one. Processes hang on the engine's own context, life_, which Shutdown
 * cancels before it joins the threads and stops the services. Three mutexes guard the supervisor
 * map, the settings shared from outside and the watcher's flags.
 */
#include "service/ai_engine.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "osexec/osexec.h"
#include "service/dependency_order.h"

namespace orvane::service {

AIEngine::AIEngine(const Environment& env, const std::string& repoAIRoot, const std::string& installRoot,
                   repository::Plugin& pluginRepo, repository::Settings& settingsRepo, EngineTimings timings,
                   jobs::GPULock* jobGate)
    : env_(env),
      pluginRepo_(pluginRepo),
      timings_(timings),
      jobGate_(jobGate),
      runtime_(repoAIRoot, installRoot),
      planner_(runtime_, settingsRepo, installRoot),
      life_(Context::background()) {
    env_.InstallRoot = installRoot;
    // A structured binding can only declare new names, so the pair is copied into the members;
    // life_ holds a plain background context until then.
    auto [life, end] = Context::withCancel(Context::background());
    life_ = life;
    endLife_ = end;
}

AIEngine::~AIEngine() {
    {
        // Must come before Shutdown, whose last step is emitStatus: with silent_ set it returns
        // before touching an emitter that may no longer exist.
        std::lock_guard lk(shareMu_);
        silent_ = true;
    }
    Shutdown();
}

// Creates the supervisor on first use. Entries are never erased, so the reference stays valid
// after the lock is gone. The lock covers the lookup only, because the status callback handed over
// here takes the same mutex again through ServiceStatuses.
ServiceSupervisor& AIEngine::supervisor(const std::string& name) {
    std::lock_guard lk(supervisorsMu_);
    auto& slot = supervisors_[name];
    if (!slot) {
        slot = std::make_unique<ServiceSupervisor>(
            name, life_, timings_, pluginRepo_, [this, name] { return planner_.Plan(name); }, [this] { emitStatus(); });
    }
    return *slot;
}

void AIEngine::RestartInBackground(const std::string& name) {
    if (stopping()) return;
    // A failed Acquire returns without Release, since the gate was never held. Without a gate the
    // restart runs at once.
    tasks_.spawn([this, name] {
        // The running job keeps the service it started with; the next job gets the new one.
        if (jobGate_ && !jobGate_->Acquire(life_)) return;
        // Its failure is recorded in the plugin's row; there is no caller to tell.
        (void)RestartPlugin(life_, name);
        if (jobGate_) jobGate_->Release();
    });
}

void AIEngine::StopOnceIdle(const std::string& name) {
    if (stopping()) return;
    tasks_.spawn([this, name] {
        if (jobGate_ && !jobGate_->Acquire(life_)) return;
        // Asked only after the gate is held, because the wait may be long and the answer may
        // change meanwhile.
        if (servedElsewhere(name)) (void)StopPlugin(life_, name);
        if (jobGate_) jobGate_->Release();
    });
}

void AIEngine::SetContext(const Context& ctx, EventEmitter* emitter) {
    std::lock_guard lk(shareMu_);
    ctx_ = ctx;
    emitter_ = emitter;
}

Result<std::vector<repository::PluginRow>> AIEngine::loadInstalledPlugins() {
    auto rows = TRY(pluginRepo_.List());
    std::vector<repository::PluginRow> eligible;
    for (auto& r : rows) {
        // All three must hold. markDamaged relies on this: once the row is marked as failed, Start
        // and the watcher no longer pick the plugin up.
        if (r.Installed && r.Enabled && r.InstallStatus == "installed") eligible.push_back(std::move(r));
    }
    return eligible;
}

bool AIEngine::stopping() const { return stopped_.load(); }

void AIEngine::markDamaged(const std::string& name, const std::string& why) {
    // The row stops counting as installed, so the watcher leaves the plugin alone and the user
    // can install it again, which mends it.
    log::out(fmt::format("{}; the plugin must be installed again", why));
    (void)pluginRepo_.MarkInstallFailed(name, why + "; install the plugin again");
    supervisor(name).SetFailed();
}

Status AIEngine::Start(const Context&) {
    log::out("AIEngine.Start CALLED");
    if (stopping()) return fail("AI engine stopped");
    if (!runtime_.IsInstalled()) return fail("AI runtime not installed");
    log::out("Starting AI services...");
    auto rt = TRY(runtime_.LoadInstalled());
    // Set before any supervisor starts, because their launch plans come from planner_.
    planner_.SetInstallRoot(rt.InstallRoot);
    auto plugins = TRY(loadInstalledPlugins());
    for (const auto& p : plugins) {
        auto it = rt.Plugins.find(p.Name);
        if (it == rt.Plugins.end()) {
            markDamaged(p.Name, fmt::format("plugin {} missing in runtime manifest", p.Name));
            continue;
        }
        // A missing manifest entry or interpreter drops only that plugin, and the loop goes on.
        // Both checks run before the remote one, so a damaged plugin is marked even while its work
        // is served elsewhere.
        if (!osexec::lookPath(it->second.Python)) {
            markDamaged(p.Name, fmt::format("python of plugin {} not found: {}", p.Name, it->second.Python));
            continue;
        }
        if (servedElsewhere(p.Name)) continue;
        // An error here leaves Start at once, before serving_ is set and the watcher is launched.
        TRY(supervisor(p.Name).StartInitial());
    }
    serving_ = true;
    emitStatus();
    watchServiceHealth();
    return {};
}

Status AIEngine::checkPlugin(const std::string& name) {
    auto row = TRY(pluginRepo_.GetByName(name));
    if (!row.Installed) return failf("plugin {} not installed", name);
    if (!row.Enabled) return failf("plugin {} disabled", name);
    return {};
}

Result<std::vector<std::string>> AIEngine::ResolveDependencies(const std::string& name) {
    auto row = TRY(pluginRepo_.GetByName(name));
    // A NULL column means the plugin has no dependencies; other text goes to the parser, whose
    // error is passed on.
    if (!row.Dependencies.Valid) return std::vector<std::string>{};
    return parseDependencyList(name, row.Dependencies.String);
}

Status AIEngine::EnsurePluginReady(const Context& ctx, const std::string& name) {
    if (stopping()) return fail("AI engine stopped");
    TRY(readyInDependencyOrder(name, {.check = [this](const std::string& n) { return checkPlugin(n); },
                                      .dependencies = [this](const std::string& n) { return ResolveDependencies(n); },
                                      .ready =
                                          [this, &ctx](const std::string& n) {
                                              // A plugin served remotely counts as ready without a
                                              // process, so serving_ can become true with nothing
                                              // running locally.
                                              return servedElsewhere(n) ? Status{} : supervisor(n).EnsureReady(ctx);
                                          }}));
    serving_ = true;
    return {};
}

// The same walk as EnsurePluginReady, except that the ready step does nothing for the plugin
// itself. Its supervisor is the one calling this, from Restart or Watch, and starts its own
// process afterwards.
Status AIEngine::readyDependencies(const Context& ctx, const std::string& name) {
    return readyInDependencyOrder(
        name, {.check = [this](const std::string& n) { return checkPlugin(n); },
               .dependencies = [this](const std::string& n) { return ResolveDependencies(n); },
               .ready = [this, &ctx, &name](
                            const std::string& n) { return n == name ? Status{} : supervisor(n).EnsureReady(ctx); }});
}

Status AIEngine::RestartPlugin(const Context& ctx, const std::string& name) {
    // A model change while remote servers do the work reaches the service when it is used again.
    if (servedElsewhere(name)) return {};
    return supervisor(name).Restart(ctx, [this, &ctx, &name] { return readyDependencies(ctx, name); });
}

Status AIEngine::StopPlugin(const Context&, const std::string& name) { return supervisor(name).Stop(); }

void AIEngine::endWatcher() {
    {
        // The flag changes under the mutex so the watcher cannot miss the wake-up between testing
        // it and going to sleep. The lock is released before the join because the watcher needs it
        // to wake.
        std::lock_guard lk(watchMu_);
        watchEnd_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

void AIEngine::Shutdown() {
    std::call_once(shutdownOnce_, [this] {
        // Set first, so that new starts and background tasks are refused while the steps below
        // run. The watcher and the tasks are joined before services are stopped; otherwise one of
        // them could start a service again behind the stop.
        stopped_ = true;
        // Ends every service the engine started and wakes any pause of a start or a recovery, so
        // the watcher ends within one cycle and can start nothing any more.
        endLife_();
        endWatcher();
        tasks_.joinAll();
        runtime_.WaitForInstallation();
        if (auto plugins = loadInstalledPlugins()) {
            // supervisor() creates a missing entry, so installed plugins that were never used get
            // the call too. The second pass reaches supervisors whose plugin is no longer
            // eligible, or all of them when the table could not be read.
            for (const auto& p : *plugins) supervisor(p.Name).StopForShutdown();
        }
        {
            std::lock_guard lk(supervisorsMu_);
            for (auto& [name, s] : supervisors_) s->StopForShutdown();
        }
        {
            std::lock_guard lk(watchMu_);
            watching_ = false;
        }
        emitStatus();
    });
}

StatusMap AIEngine::ServiceStatuses() {
    StatusMap out;
    auto rows = pluginRepo_.List();
    if (!rows) return out;
    for (const auto& r : *rows) {
        std::string status = "stopped";
        if (r.Installed && r.Enabled) {
            // Looks up without creating, so a plugin that has no supervisor yet simply shows as
            // "stopped".
            std::lock_guard lk(supervisorsMu_);
            if (auto it = supervisors_.find(r.Name); it != supervisors_.end()) status = it->second->StatusText();
        }
        out[r.Name] = status;
    }
    return out;
}

std::vector<std::string> AIEngine::RunningServices() {
    std::vector<std::string> names;
    std::lock_guard lk(supervisorsMu_);
    for (auto& [name, s] : supervisors_) {
        if (s->processRunning()) names.push_back(name);
    }
    return names;
}

void AIEngine::emitStatus() {
    EventEmitter* emitter = nullptr;
    {
        // Only the pointer is taken under the lock; reading the plugin table and emitting happen
        // after it is released, so a listener may call back into the engine.
        std::lock_guard lk(shareMu_);
        if (silent_) return;
        if (ctx_) emitter = emitter_;
    }
    if (!emitter) {
        log::out("WARNING: emitStatus without ctx");
        return;
    }
    emitter->Emit(kServiceStatusChannel, nlohmann::json(ServiceStatuses()));
}

void AIEngine::watchServiceHealth() {
    log::out("WATCHER STARTED");
    std::lock_guard lk(watchMu_);
    // Shutdown sets stopped_ before endWatcher takes this mutex, so either this test sees it or
    // the new thread already exists to be joined.
    if (watching_ || stopping()) return;
    watching_ = true;
    if (watcher_.joinable()) return;  // the thread of an earlier Start still ticks
    watcher_ = std::jthread([this] {
        auto due = std::chrono::steady_clock::now() + timings_.tick;
        for (;;) {
            {
                std::unique_lock wl(watchMu_);
                if (watchCv_.wait_until(wl, due, [this] { return watchEnd_; })) return;
            }
            watchCycle();
            // With a tick of 10 s, a cycle that starts at 10 and ends at 45 moves due to 20, then
            // the line below sets it to 45: the next cycle runs at once and the one after is due
            // at 55.
            due += timings_.tick;
            // A cycle longer than a tick: one due tick runs at once, the others are dropped.
            if (auto now = std::chrono::steady_clock::now(); due < now) due = now;
        }
    });
}

void AIEngine::watchCycle() {
    auto plugins = loadInstalledPlugins();
    if (!plugins || plugins->empty()) return;
    auto rt = runtime_.LoadInstalled();
    if (!rt) return;
    for (const auto& p : *plugins) {
        // Tested between plugins so that Shutdown, which joins this thread, need not wait for the
        // remaining ones.
        if (stopping()) return;
        auto entry = rt->Plugins.find(p.Name);
        // Only skipped here; Start is where a missing entry marks the plugin as damaged.
        if (entry == rt->Plugins.end()) continue;
        const std::string& name = p.Name;
        if (servedElsewhere(name)) continue;
        supervisor(name).Watch(fmt::format("http://127.0.0.1:{}/health", entry->second.Port),
                               [this, name] { return readyDependencies(life_, name); });
    }
    if (!stopping()) emitStatus();
}

// Affects later checks only. A service already running is not stopped by this; StopOnceIdle does
// that.
void AIEngine::SetServedElsewhere(std::function<bool(const std::string&)> remote) {
    std::lock_guard lk(shareMu_);
    elsewhere_ = std::move(remote);
}

bool AIEngine::servedElsewhere(const std::string& name) {
    std::function<bool(const std::string&)> remote;
    {
        std::lock_guard lk(shareMu_);
        // Copied so that the callback runs without shareMu_ and may itself call engine methods
        // that lock it.
        remote = elsewhere_;
    }
    return remote && remote(name);
}

}  // namespace orvane::service
