#include "app/components.h"

#include <cstdlib>
#include <functional>

#include "app/app.h"
#include "core/log.h"
#include "jobs/handlers/speech_scratch.h"

namespace orvane {

namespace {

// A start-up step that may fail without stopping the start: its failure is logged as
// "<what> failed: <reason>".
void step(const char* what, const std::function<Status()>& run) {
    if (auto s = run(); !s) log::printf("{} failed: {}", what, s.error().message());
}

}  // namespace

std::string serviceBaseURL(const service::RuntimeInstallation& runtime, const char* plugin, const char* variable) {
    std::string url;
    if (const char* v = std::getenv(variable); v && *v) {
        url = v;
    } else if (auto port = runtime.ServicePort(plugin)) {
        url = fmt::format("http://127.0.0.1:{}", *port);
    } else {
        // Without a manifest nothing can be installed or started either; requests fail to connect
        // and the log says why.
        log::printf("{} service address: {}", plugin, port.error().message());
        url = "http://127.0.0.1:0";
    }
    while (url.ends_with('/')) url.pop_back();
    return url;
}

jobs::HandlerRegistry JobMachinery::withExtras(jobs::HandlerRegistry handlers, const jobs::HandlerRegistry& extra) {
    for (const auto& [type, handler] : extra) handlers[type] = handler;
    return handlers;
}

Components::Components(Environment& e, db::Database& db, const Workspace& ws, ComponentOptions options)
    : stores_(std::make_unique<Stores>(db)),
      machinery_(std::make_unique<JobMachinery>(e, *stores_, ws, std::move(options))),
      services_(std::make_unique<Services>(*stores_, *machinery_, ws)),
      env(e),
      workspace(ws),
      stores(*stores_),
      machinery(*machinery_),
      services(*services_) {}

Components::~Components() {
    services_.reset();
    machinery_.reset();
    stores_.reset();
}

void Components::prepare() {
    // An error here only means fewer projects are listed.
    step("workspace sync", [this] { return services.projectService.SyncWorkspaceProjects(); });
    // Jobs an earlier process left running can never finish.
    step("failing interrupted jobs", [this] { return stores.jobRepo.ResetStaleRunningJobs(); });
    step("resetting interrupted installs", [this] { return stores.pluginRepo.ResetInterruptedInstalls(); });
    // Chunks of long generations that nobody retried within a week.
    step("removing stale speech chunks", [this] {
        return jobs::handlers::removeStaleScratch(machinery.jobContext.ScratchRoot, jobs::handlers::kScratchMaxAge);
    });
    // Before the engine starts: a service whose work goes to remote servers is not started.
    machinery.remoteEngine.Apply();
}

App makeApp(Components& c, shell::Shell& shell, jobs::FrontendPublisher& jobPublisher) {
    return App{.env = c.env,
               .shell = shell,
               .workspace = c.workspace,
               .stores = c.stores,
               .machinery = c.machinery,
               .services = c.services,
               .jobPublisher = jobPublisher,
               .ctx = std::nullopt};
}

}  // namespace orvane
