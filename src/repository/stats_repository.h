#pragma once
// Read-only counts for the dashboard and the project pages.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

struct StatsRow {
    std::int64_t Projects = 0;
    std::int64_t GeneratedAudio = 0;
    std::int64_t JobsProcessed = 0;
};

struct ProjectStatsRow {
    std::int64_t AudioFiles = 0;
    std::int64_t GeneratedFiles = 0;
    std::int64_t Models = 0;
};

struct ProjectDatasetRow {
    std::int64_t AudioFiles = 0;
    double DatasetDuration = 0;  // seconds
    double AvgDuration = 0;      // seconds
};

struct GeneratedOverviewRow {
    std::int64_t GeneratedFiles = 0;
    NullString LastGenerated;  // newest created_at exactly as stored
    NullString LatestModel;
};

class Stats {
public:
    explicit Stats(db::Database& db) : db_(db) {}

    Result<StatsRow> GetDashboardStats();
    // Models counts voice_models rows; a database without that table has none.
    Result<ProjectStatsRow> GetProjectStats(const std::string& projectID);
    Result<ProjectDatasetRow> GetProjectDatasetStats(const std::string& projectID);
    Result<GeneratedOverviewRow> GetGeneratedOverview(const std::string& projectID);

private:
    Result<std::int64_t> count(std::string_view sql, const db::Args& args = {});
    db::Database& db_;
};

}  // namespace orvane::repository
