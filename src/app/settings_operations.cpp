/*
 * Binds the settings, remote engine and statistics calls to their three services, passing
 * arguments and results through unchanged. The lambdas refer to services inside app, which must
 * outlive them.
 */
#include "app/app.h"

namespace orvane {

void bindSettingsOperations(App& app, shell::Bindings& b) {
    auto& settings = app.services.settingsService;
    auto& stats = app.services.statsService;
    b.bind("GetSettings", [&settings] { return settings.GetSettings(); });
    b.bind("SetSetting", [&settings](std::string key, std::string value) { return settings.SetSetting(key, value); });
    b.bind("SetRemoteAPIKey",
           [&settings](std::string service, std::string key) { return settings.SetRemoteAPIKey(service, key); });
    // Only the two remote engine calls are given a context, fetched anew on each call; the
    // settings and statistics calls take none. The test concerns one named service, while the
    // status call covers no particular one.
    auto& remote = app.machinery.remoteEngine;
    b.bind("TestRemoteEngine",
           [&app, &remote](std::string service) { return remote.TestRemoteEngine(app.context(), service); });
    b.bind("GetRemoteEngineStatus", [&app, &remote] { return remote.RemoteStatus(app.context()); });
    b.bind("GetDashboardStats", [&stats] { return stats.GetDashboardStats(); });
    b.bind("GetProjectStats", [&stats](std::string projectID) { return stats.GetProjectStats(projectID); });
    b.bind("GetProjectDatasetStats",
           [&stats](std::string projectID) { return stats.GetProjectDatasetStats(projectID); });
    b.bind("GetGeneratedOverview", [&stats](std::string projectID) { return stats.GetGeneratedOverview(projectID); });
}

}  // namespace orvane
