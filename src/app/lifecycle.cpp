/*
 * Runs the application's background work on two threads. Startup wires the publishers and starts
 * the bring-up thread, which installs the runtime, starts the services and announces their status.
 * Whether or not that succeeds, bring-up then starts the scheduler thread, with a hold on the jobs
 * after a failure, unless a shutdown has begun. Shutdown cancels both scopes, joins the scheduler,
 * stops the services and joins the bring-up last. The mutex settles the race between a late
 * scheduler start and a shutdown.
 */
#include "app/lifecycle.h"

#include <unistd.h>
#include <cstdio>

#include "core/log.h"
#include "system/process_manager.h"

namespace orvane {

OwnedThread::~OwnedThread() {
    if (thread_.joinable()) thread_.join();
}

void OwnedThread::start(std::string name, std::function<void()> fn) {
    name_ = std::move(name);
    // A new Done for each start, so the flag begins as false. The thread shares ownership, which
    // keeps the mutex and condition variable alive through its last notify.
    done_ = std::make_shared<Done>();
    thread_ = std::jthread([fn = std::move(fn), done = done_] {
        // Runs outside the lock, so a waiter can time out while it works. It must not throw: an
        // exception leaving a thread ends the process.
        fn();
        std::lock_guard lk(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
}

bool OwnedThread::joinFor(std::chrono::steady_clock::duration d) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lk(done_->mu);
        // A standard thread has no timed join, so the wait is on the flag, and the predicate also
        // covers a thread that ended before the wait. On a time-out the thread stays joinable and
        // a later call can wait again.
        if (!done_->cv.wait_for(lk, d, [this] { return done_->done; })) return false;
    }
    thread_.join();
    return true;
}

namespace {

void leaveProcess(const std::string& thread) {
    log::printf("shutdown: the {} thread did not end in time; leaving without cleanup", thread);
    // _exit does not flush the stdio buffers, so whatever they still hold would be lost without
    // these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

Lifecycle::Lifecycle(App& app) : Lifecycle(app, Options{}) {}

Lifecycle::Lifecycle(App& app, Options options) : app_(app), options_(std::move(options)) {
    // Filling in the default here lets join call abandon without checking for an empty function.
    if (!options_.abandon) options_.abandon = leaveProcess;
}

Lifecycle::~Lifecycle() {
    bool needed;
    {
        std::lock_guard lk(mu_);
        // Decided under the lock but acted on after it is released, because onShutdown takes the
        // same mutex. A bring-up already joined through waitBroughtUp no longer counts as started;
        // the scheduler it started still does.
        needed = !shutDown_ && (bringUp_.started() || scheduler_.started());
    }
    if (needed) onShutdown(app_.context());
}

void Lifecycle::onStartup(const Context& ctx) {
    // The hook completes before the first bound call, so these plain writes are seen by all.
    app_.ctx = ctx;
    app_.machinery.aiEngine.SetContext(ctx, &app_.shell);
    app_.services.pluginService.SetEmitter(&app_.shell);
    // Events from the job context pass through jobEvents on their way to the job publisher, while
    // the queue service and the log repository use that publisher directly. All are set before the
    // bring-up thread exists.
    app_.machinery.jobEvents.SetDownstream(&app_.jobPublisher);
    app_.machinery.jobContext.SetPublisher(&app_.machinery.jobEvents);
    app_.machinery.queueService.SetPublisher(&app_.jobPublisher);
    app_.stores.jobLogRepo.SetPublisher(&app_.jobPublisher);

    auto [bringUpCtx, endBringUp] = Context::withCancel(ctx);
    auto [schedulerCtx, endScheduler] = Context::withCancel(ctx);
    // Held until the thread is started, so startScheduler on that thread cannot get past the lock
    // before the scheduler's context is stored.
    std::lock_guard lk(mu_);
    endBringUp_ = endBringUp;
    endScheduler_ = endScheduler;
    schedulerCtx_ = schedulerCtx;
    bringUp_.start("bring-up", [this, c = bringUpCtx] { bringUp(c); });
}

Status Lifecycle::installRuntime(const Context& ctx) {
    log::line("Initializing AI runtime...");
    auto& engine = app_.machinery.aiEngine;
    InstallEventPublisher publisher(&app_.shell, "ai_install_event");
    if (auto s = engine.runtime().EnsureInstalled(ctx, engine.env().DetectTorchProfile(), &publisher); !s) {
        log::printf("AI runtime install failed: {}", s.error().message());
        return s;
    }
    log::line("AI runtime ready");
    return {};
}

Status Lifecycle::startServices(const Context& ctx) {
    if (auto s = app_.machinery.aiEngine.Start(ctx); !s) {
        log::printf("failed starting AI services: {}", s.error().message());
        return s;
    }
    log::line("AI services started");
    return {};
}

void Lifecycle::announceServices(const Context&) {
    app_.shell.Emit(service::kServiceStatusChannel, nlohmann::json(app_.machinery.aiEngine.ServiceStatuses()));
}

void Lifecycle::bringUp(const Context& ctx) {
    if (auto s = installRuntime(ctx); !s) {
        holdJobs("AI runtime install failed: " + s.error().message());
    } else if (auto started = startServices(ctx); !started) {
        holdJobs("AI services did not start: " + started.error().message());
    } else {
        announceServices(ctx);
    }
    // Reached on every path and after any hold is set, so the scheduler's loop does not begin
    // before the reason to wait is in place.
    startScheduler();
}

void Lifecycle::holdJobs(const std::string& reason) {
    // Queued jobs wait, and say why, until the user installs or starts a service that then runs.
    auto& engine = app_.machinery.aiEngine;
    // Both conditions count: after a later install succeeds, IsInstalled is true, but the jobs go
    // on waiting until the engine is also serving.
    app_.machinery.scheduler.Hold(reason, [&engine] { return engine.runtime().IsInstalled() && engine.Serving(); });
}

void Lifecycle::startScheduler() {
    std::lock_guard lk(mu_);
    // The check and the start share one lock with the flag's setting in onShutdown. Either the
    // scheduler starts first and that shutdown joins it, or it does not start at all.
    if (shuttingDown_) return;
    scheduler_.start("scheduler", [this, c = *schedulerCtx_] { app_.machinery.scheduler.Start(c); });
}

bool Lifecycle::waitBroughtUp(std::chrono::steady_clock::duration d) { return bringUp_.joinFor(d); }

void Lifecycle::join(OwnedThread& t) {
    // The default abandon does not return. With one that does, shutdown goes on beside the running
    // thread, and the OwnedThread destructor later waits for it without a bound.
    if (!t.joinFor(options_.joinBound)) options_.abandon(t.name());
}

void Lifecycle::onShutdown(const Context&) {
    {
        std::lock_guard lk(mu_);
        if (shutDown_) return;
        shuttingDown_ = true;
    }
    // An installation in progress is cancelled rather than awaited, and no scheduler starts now.
    if (endBringUp_) endBringUp_();
    // A running job ends through its cancellation path while the services it uses still run.
    if (endScheduler_) endScheduler_();
    join(scheduler_);

    log::line("Stopping AI services...");
    app_.machinery.aiEngine.Shutdown();
    app_.services.pluginService.Shutdown();
    log::line("AI services stopped");
    // The bound applies to each join separately: with the default 15 seconds, the two may take up
    // to 30, besides the time the services need to stop. The mutex must not be held here, as the
    // bring-up thread may still need it in startScheduler.
    join(bringUp_);
    std::lock_guard lk(mu_);
    shutDown_ = true;
}

}  // namespace orvane
