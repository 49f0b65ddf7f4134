#include "app/app.h"

namespace orvane {

void bindSettingsOperations(App& app, shell::Bindings& b) {
    auto& settings = app.settingsService;
    auto& stats = app.statsService;
    b.bind("GetSettings", [&settings] { return settings.GetSettings(); });
    b.bind("SetSetting", [&settings](std::string key, std::string value) { return settings.SetSetting(key, value); });
    b.bind("GetDashboardStats", [&stats] { return stats.GetDashboardStats(); });
    b.bind("GetProjectStats", [&stats](std::string projectID) { return stats.GetProjectStats(projectID); });
    b.bind("GetProjectDatasetStats",
           [&stats](std::string projectID) { return stats.GetProjectDatasetStats(projectID); });
    b.bind("GetGeneratedOverview", [&stats](std::string projectID) { return stats.GetGeneratedOverview(projectID); });
}

}  // namespace orvane
