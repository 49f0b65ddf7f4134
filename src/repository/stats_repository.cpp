#include "repository/stats_repository.h"

namespace orvane::repository {

Result<std::int64_t> Stats::count(std::string_view sql, const db::Args& args) {
    auto row = db_.queryRow(sql, args);
    if (!row) return fail(row.error());
    return row->int64(0);
}

Result<StatsRow> Stats::GetDashboardStats() {
    StatsRow s;
    auto projects = count("SELECT COUNT(*) FROM projects");
    if (!projects) return fail(projects.error());
    s.Projects = *projects;
    auto generated = count("SELECT COUNT(*) FROM generated_audio");
    if (!generated) return fail(generated.error());
    s.GeneratedAudio = *generated;
    auto jobs = count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'");
    if (!jobs) return fail(jobs.error());
    s.JobsProcessed = *jobs;
    return s;
}

Result<ProjectStatsRow> Stats::GetProjectStats(const std::string& projectID) {
    ProjectStatsRow s;
    auto audio = count("SELECT COUNT(*) FROM audio_files WHERE project_id = ?", {projectID});
    if (!audio) return fail(audio.error());
    s.AudioFiles = *audio;
    auto generated = count("SELECT COUNT(*) FROM generated_audio WHERE project_id = ?", {projectID});
    if (!generated) return fail(generated.error());
    s.GeneratedFiles = *generated;
    // The schema has no voice_models table yet; until one exists there are no models to count,
    // and the project page must still load.
    auto hasTable = count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'voice_models'");
    if (!hasTable) return fail(hasTable.error());
    if (*hasTable > 0) {
        auto models = count("SELECT COUNT(*) FROM voice_models WHERE project_id = ?", {projectID});
        if (!models) return fail(models.error());
        s.Models = *models;
    }
    return s;
}

Result<ProjectDatasetRow> Stats::GetProjectDatasetStats(const std::string& projectID) {
    auto row = db_.queryRow(
        "SELECT COUNT(*) as audio_files, COALESCE(SUM(duration),0) as dataset_duration, "
        "COALESCE(AVG(duration),0) as avg_duration FROM audio_files WHERE project_id = ?",
        {projectID});
    if (!row) return fail(row.error());
    ProjectDatasetRow s;
    auto n = row->int64(0);
    if (!n) return fail(n.error());
    s.AudioFiles = *n;
    auto sum = row->real(1);
    if (!sum) return fail(sum.error());
    s.DatasetDuration = *sum;
    auto avg = row->real(2);
    if (!avg) return fail(avg.error());
    s.AvgDuration = *avg;
    return s;
}

Result<GeneratedOverviewRow> Stats::GetGeneratedOverview(const std::string& projectID) {
    auto row = db_.queryRow(
        "SELECT COUNT(*) as generated_files, MAX(created_at) as last_generated, ( SELECT generation_type FROM "
        "generated_audio WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1 ) as latest_model FROM "
        "generated_audio WHERE project_id = ?",
        {projectID, projectID});
    if (!row) return fail(row.error());
    GeneratedOverviewRow s;
    auto n = row->int64(0);
    if (!n) return fail(n.error());
    s.GeneratedFiles = *n;
    auto last = row->nullText(1);
    if (!last) return fail(last.error());
    s.LastGenerated = *last;
    auto model = row->nullText(2);
    if (!model) return fail(model.error());
    s.LatestModel = *model;
    return s;
}

}  // namespace orvane::repository
