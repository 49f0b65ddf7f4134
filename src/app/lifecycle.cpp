#include "app/lifecycle.h"

#include <thread>

#include "core/log.h"

namespace orvane {

void onStartup(App& app, const Context& ctx) {
    // 1. Context for the facade (and, once it exists, the AI engine: aiEngine.setContext(ctx)).
    app.ctx = ctx;

    // 2. The one FrontendPublisher, installed into the job context, the queue service and the
    //    job-log repository.
    app.jobContext.SetPublisher(&app.jobPublisher);
    app.queueService.SetPublisher(&app.jobPublisher);
    app.jobLogRepo.SetPublisher(&app.jobPublisher);
    // The scheduler runs on a scope of its own so that shutdown can end it before the services.
    auto [schedulerCtx, stopScheduler] = Context::withCancel(ctx);
    app.schedulerCtx = schedulerCtx;
    app.stopScheduler = stopScheduler;

    // 3. The bring-up task; the hook must return at once so that bound calls are served.
    std::thread([&app, ctx] { bringUp(app, ctx); }).detach();
}

void bringUp(App& app, Context ctx) {
    (void)ctx;  // for the runtime installation and the service start, once they exist
    log::line("Initializing AI runtime...");
    // 2-4.  InstallEventPublisher on "ai_install_event"; profile = env.DetectTorchProfile();
    //       aiEngine.EnsureInstalled(ctx, profile, publisher), on error log
    //       "AI runtime install failed: <err>" and return; then log "AI runtime ready".
    // 6-7.  aiEngine.Start(ctx), on error log "failed starting AI services: <err>" and return;
    //       then log "AI services started".
    // 8.    pluginService.SyncStatus(ctx), result ignored.
    // 9.    app.shell.Emit("ai_service_status", aiEngine.Status()).
    // 10. The scheduler's loop.
    std::thread([&app, c = *app.schedulerCtx] { app.scheduler.Start(c); }).detach();
}

void onShutdown(App& app, const Context& ctx) {
    (void)ctx;
    // A running job ends through its cancellation path while the services it uses still run.
    if (app.stopScheduler) {
        app.stopScheduler();
        app.scheduler.WaitStopped(std::chrono::seconds(5));
    }
    log::line("Stopping AI services...");
    // 2. aiEngine.Stop(ctx); on error log "AI shutdown error: <err>".
    log::line("AI services stopped");
}

}  // namespace orvane
