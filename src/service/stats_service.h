#pragma once
// The figures of the dashboard and of a project's views.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/stats_repository.h"

namespace orvane::service {

struct DashboardStats {
    std::int64_t Projects = 0;        // "projects"
    std::int64_t GeneratedAudio = 0;  // "generated_audio"
    std::int64_t JobsProcessed = 0;   // "jobs_processed"
};
struct ProjectStats {
    std::int64_t AudioFiles = 0;      // "audio_files"
    std::int64_t GeneratedFiles = 0;  // "generated_files"
    std::int64_t Models = 0;          // "models"
};
struct ProjectDatasetStats {
    std::int64_t AudioFiles = 0;  // "audio_files"
    double DatasetDuration = 0;   // "dataset_duration", seconds
    double AvgDuration = 0;       // "avg_duration", seconds
};
struct GeneratedOverview {
    std::int64_t GeneratedFiles = 0;  // "generated_files"
    std::string LastGenerated;        // "last_generated": "05 Mar 14:07", or empty
    std::string LatestModel;          // "latest_model": generation type, or "—"
};
void to_json(nlohmann::json& j, const DashboardStats& s);
void to_json(nlohmann::json& j, const ProjectStats& s);
void to_json(nlohmann::json& j, const ProjectDatasetStats& s);
void to_json(nlohmann::json& j, const GeneratedOverview& s);

// "2024-03-05 14:07:09" -> "05 Mar 14:07"; any other text comes back unchanged.
std::string formatGeneratedTime(const std::string& stored);

class Stats {
public:
    explicit Stats(repository::Stats& repo) : repo_(repo) {}

    Result<DashboardStats> GetDashboardStats();
    Result<ProjectStats> GetProjectStats(const std::string& projectID);
    Result<ProjectDatasetStats> GetProjectDatasetStats(const std::string& projectID);
    Result<GeneratedOverview> GetGeneratedOverview(const std::string& projectID);

private:
    repository::Stats& repo_;
};

}  // namespace orvane::service
