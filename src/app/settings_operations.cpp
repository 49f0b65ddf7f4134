#include "app/app.h"

namespace orvane {

void bindSettingsOperations(App& app, shell::Bindings& b) {
    auto& settings = app.services.settingsService;
    auto& stats = app.services.statsService;
    b.bind("GetSettings", [&settings] { return settings.GetSettings(); });
    b.bind("SetSetting", [&settings](std::string key, std::string value) { return settings.SetSetting(key, value); });
    b.bind("GetDashboardStats", [&stats] { return stats.GetDashboardStats(); });
    b.bind("GetProjectStats", [&stats](std::string projectID) { return stats.GetProjectStats(projectID); });
    b.bind("GetProjectDatasetStats",
           [&stats](std::string projectID) { return stats.GetProjectDatasetStats(projectID); });
    b.bind("GetGeneratedOverview", [&stats](std::string projectID) { return stats.GetGeneratedOverview(projectID); });
}

}  // namespace orvane
