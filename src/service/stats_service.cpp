/*
 * Passes the repository's figures on as records that turn into JSON for the views; a repository
 * error is returned as it is. Counts and durations are copied unchanged. Only the generated
 * overview reshapes its values, shortening the stored time and replacing missing ones with display
 * text.
 */
#include "service/stats_service.h"

#include <array>
#include <cstdio>

namespace orvane::service {

void to_json(nlohmann::json& j, const DashboardStats& s) {
    j = nlohmann::json{
        {"projects", s.Projects}, {"generated_audio", s.GeneratedAudio}, {"jobs_processed", s.JobsProcessed}};
}
void to_json(nlohmann::json& j, const ProjectStats& s) {
    j = nlohmann::json{{"audio_files", s.AudioFiles}, {"generated_files", s.GeneratedFiles}, {"models", s.Models}};
}
void to_json(nlohmann::json& j, const ProjectDatasetStats& s) {
    j = nlohmann::json{
        {"audio_files", s.AudioFiles}, {"dataset_duration", s.DatasetDuration}, {"avg_duration", s.AvgDuration}};
}
void to_json(nlohmann::json& j, const GeneratedOverview& s) {
    j = nlohmann::json{
        {"generated_files", s.GeneratedFiles}, {"last_generated", s.LastGenerated}, {"latest_model", s.LatestModel}};
}

std::string formatGeneratedTime(const std::string& stored) {
    // Exactly "YYYY-MM-DD HH:MM:SS", the database's own current-time form; shown as stored (UTC).
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The fixed length lets the fields be read by offset: year at 0, month at 5, day at 8, hour at
    // 11, minute at 14, second at 17.
    if (stored.size() != 19) return stored;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        // Separators sit at 4, 7, 10, 13 and 16, and every other place must hold a digit.
        // "2024-03-05T14:07:09" comes back unchanged because position 10 is not a space.
        bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        char want = i == 10 ? ' ' : (i == 13 || i == 16) ? ':' : '-';
        if (sep ? c != want : (c < '0' || c > '9')) return stored;
    }
    // std::stoi cannot throw here: the loop has proved each field to be digits, and none is longer
    // than four.
    auto num = [&](std::size_t at, std::size_t n) { return std::stoi(stored.substr(at, n)); };
    int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    int year = num(0, 4);
    // February is listed with 29 days and the leap rule is applied separately: 2023-02-29 passes
    // the table but is refused by the leap check, while 2000-02-29 is accepted and 1900-02-29 is
    // not.
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month range must be tested first, since month 0 or 13 would index outside the table.
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59) {
        return stored;
    }
    char buf[64];
    // Year and second are checked above but not shown.
    std::snprintf(buf, sizeof buf, "%02d %s %02d:%02d", day, months[static_cast<std::size_t>(month - 1)], hour, minute);
    return buf;
}

Result<DashboardStats> Stats::GetDashboardStats() {
    auto r = TRY(repo_.GetDashboardStats());
    return DashboardStats{r.Projects, r.GeneratedAudio, r.JobsProcessed};
}

Result<ProjectStats> Stats::GetProjectStats(const std::string& projectID) {
    auto r = TRY(repo_.GetProjectStats(projectID));
    return ProjectStats{r.AudioFiles, r.GeneratedFiles, r.Models};
}

Result<ProjectDatasetStats> Stats::GetProjectDatasetStats(const std::string& projectID) {
    auto r = TRY(repo_.GetProjectDatasetStats(projectID));
    return ProjectDatasetStats{r.AudioFiles, r.DatasetDuration, r.AvgDuration};
}

Result<GeneratedOverview> Stats::GetGeneratedOverview(const std::string& projectID) {
    auto r = TRY(repo_.GetGeneratedOverview(projectID));
    GeneratedOverview o;
    o.GeneratedFiles = r.GeneratedFiles;
    // A null time becomes an empty text and a null model a dash, so the view gets strings in both
    // cases.
    o.LastGenerated = r.LastGenerated.Valid ? formatGeneratedTime(r.LastGenerated.String) : "";
    o.LatestModel = r.LatestModel.Valid ? r.LatestModel.String : "—";
    return o;
}

}  // namespace orvane::service
