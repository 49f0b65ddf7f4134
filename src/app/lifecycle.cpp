#include "app/lifecycle.h"

#include <thread>

#include "core/log.h"

namespace orvane {

void onStartup(App& app, const Context& ctx) {
    // 1. Context for the facade (and, once it exists, the AI engine: aiEngine.setContext(ctx)).
    app.ctx = ctx;

    // 2. One FrontendPublisher on the shell's emitter, installed into the job context, the
    //    queue service and the job-log repository (inserted with the job pipeline).

    // 3. The bring-up task; the hook must return at once so that bound calls are served.
    std::thread([&app, ctx] { bringUp(app, ctx); }).detach();
}

void bringUp(App& app, Context ctx) {
    (void)app;
    (void)ctx;
    log::line("Initializing AI runtime...");
    // 2-4.  InstallEventPublisher on "ai_install_event"; profile = env.DetectTorchProfile();
    //       aiEngine.EnsureInstalled(ctx, profile, publisher), on error log
    //       "AI runtime install failed: <err>" and return; then log "AI runtime ready".
    // 6-7.  aiEngine.Start(ctx), on error log "failed starting AI services: <err>" and return;
    //       then log "AI services started".
    // 8.    pluginService.SyncStatus(ctx), result ignored.
    // 9.    app.shell.Emit("ai_service_status", aiEngine.Status()).
    // 10.   std::thread([&] { scheduler.Start(ctx); }).detach();
}

void onShutdown(App& app, const Context& ctx) {
    (void)app;
    (void)ctx;
    log::line("Stopping AI services...");
    // 2. aiEngine.Stop(ctx); on error log "AI shutdown error: <err>".
    log::line("AI services stopped");
}

}  // namespace orvane
