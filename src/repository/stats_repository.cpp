/*
 * Gathers row counts and durations with aggregate queries, so a project without rows yields zeros
 * or empty values and not an error. Single numbers go through count, while the queries with
 * several columns read their one row by position. A failed query ends its method at once, so no
 * partly filled record is returned.
 */
#include "repository/stats_repository.h"

namespace orvane::repository {

// The query must return a row with an integer first, as COUNT(*) without GROUP BY does even on an
// empty table.
Result<std::int64_t> Stats::count(std::string_view sql, const db::Args& args) {
    auto row = TRY(db_.queryRow(sql, args));
    return row.int64(0);
}

Result<StatsRow> Stats::GetDashboardStats() {
    StatsRow s;
    auto projects = TRY(count("SELECT COUNT(*) FROM projects"));
    s.Projects = projects;
    auto generated = TRY(count("SELECT COUNT(*) FROM generated_audio"));
    s.GeneratedAudio = generated;
    auto jobs = TRY(count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'"));
    s.JobsProcessed = jobs;
    return s;
}

Result<ProjectStatsRow> Stats::GetProjectStats(const std::string& projectID) {
    ProjectStatsRow s;
    auto audio = TRY(count("SELECT COUNT(*) FROM audio_files WHERE project_id = ?", {projectID}));
    s.AudioFiles = audio;
    auto generated = TRY(count("SELECT COUNT(*) FROM generated_audio WHERE project_id = ?", {projectID}));
    s.GeneratedFiles = generated;
    // The schema has no voice_models table yet; until one exists there are no models to count,
    // and the project page must still load.
    auto hasTable = TRY(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'voice_models'"));
    // SQLite refuses a query that names a missing table, so this test has to come first; without
    // the table Models keeps its default of 0.
    if (hasTable > 0) {
        auto models = TRY(count("SELECT COUNT(*) FROM voice_models WHERE project_id = ?", {projectID}));
        s.Models = models;
    }
    return s;
}

// Over no rows SUM and AVG give NULL, which COALESCE turns into 0. Both skip NULL durations: files
// of 2, 4 and NULL seconds give a count of 3, a sum of 6 and an average of 3.
Result<ProjectDatasetRow> Stats::GetProjectDatasetStats(const std::string& projectID) {
    auto row =
        TRY(db_.queryRow("SELECT COUNT(*) as audio_files, COALESCE(SUM(duration),0) as dataset_duration, "
                         "COALESCE(AVG(duration),0) as avg_duration FROM audio_files WHERE project_id = ?",
                         {projectID}));
    ProjectDatasetRow s;
    auto n = TRY(row.int64(0));
    s.AudioFiles = n;
    auto sum = TRY(row.real(1));
    s.DatasetDuration = sum;
    auto avg = TRY(row.real(2));
    s.AvgDuration = avg;
    return s;
}

// With no rows the count is 0 while MAX and the subquery give NULL, hence the nullable reads. The
// id is bound twice, once for each placeholder.
Result<GeneratedOverviewRow> Stats::GetGeneratedOverview(const std::string& projectID) {
    auto row = TRY(db_.queryRow(
        "SELECT COUNT(*) as generated_files, MAX(created_at) as last_generated, ( SELECT generation_type FROM "
        "generated_audio WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1 ) as latest_model FROM "
        "generated_audio WHERE project_id = ?",
        {projectID, projectID}));
    GeneratedOverviewRow s;
    auto n = TRY(row.int64(0));
    s.GeneratedFiles = n;
    auto last = TRY(row.nullText(1));
    s.LastGenerated = last;
    auto model = TRY(row.nullText(2));
    s.LatestModel = model;
    return s;
}

}  // namespace orvane::repository
