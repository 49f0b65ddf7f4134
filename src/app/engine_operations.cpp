/*
 * Registers the named engine and plugin calls, each a small lambda that forwards its arguments and
 * returns what the service returns. Starting, stopping and restarting a plugin go to the AI
 * engine, while listing, installing, enabling, disabling and model downloads go to the plugin
 * service. The lambdas hold references into app, so app must outlive the bindings.
 */
#include "app/app.h"
#include "service/service_health.h"

namespace orvane {

void bindEngineOperations(App& app, shell::Bindings& b) {
    auto& engine = app.machinery.aiEngine;
    auto& plugins = app.services.pluginService;
    b.bind("GetAIServicesStatus", [&engine] { return engine.ServiceStatuses(); });
    b.bind("GetServiceHealth",
           [&app, &engine](std::string name) { return service::ServiceHealth(app.context(), engine, name); });
    // The context is fetched inside the lambda, so each call uses the one current at that moment
    // and not the one at binding time.
    b.bind("StartPlugin", [&app, &engine](std::string name) { return engine.EnsurePluginReady(app.context(), name); });
    b.bind("StopPlugin", [&app, &engine](std::string name) { return engine.StopPlugin(app.context(), name); });
    b.bind("RestartPlugin", [&app, &engine](std::string name) { return engine.RestartPlugin(app.context(), name); });
    b.bind("ListPlugins", [&app, &plugins] { return plugins.ListPlugins(app.context()); });
    // The install needs both services: the torch profile is detected through the engine's env on
    // every call, the same detection the lifecycle uses for the runtime install.
    b.bind("InstallPlugin", [&app, &engine, &plugins](std::string name) {
        return plugins.InstallPlugin(app.context(), name, engine.env().DetectTorchProfile());
    });
    b.bind("EnablePlugin", [&app, &plugins](std::string name) { return plugins.EnablePlugin(app.context(), name); });
    b.bind("DisablePlugin", [&app, &plugins](std::string name) { return plugins.DisablePlugin(app.context(), name); });
    b.bind("DownloadQwenModels", [&app, &plugins] { return plugins.DownloadQwenModels(app.context()); });
}

}  // namespace orvane
