/*
 * Stores, lists, reads and deletes audio_files rows through SQL with bound parameters. The three
 * reading methods share one column list, kSelect, and one converter, scanAudio, so a row is
 * interpreted the same way in each. Database errors and failed conversions go straight back to the
 * caller.
 */
#include "repository/audio_repository.h"

#include <fmt/format.h>

#include "repository/read_back.h"

namespace orvane::repository {

void to_json(nlohmann::json& j, const AudioRecord& r) {
    j = nlohmann::json{{"id", r.ID},
                       {"project_id", r.ProjectID},
                       {"filename", r.Filename},
                       {"path", r.Path},
                       {"duration", r.Duration},
                       {"sample_rate", r.SampleRate},
                       {"channels", r.Channels}};
}

namespace {

// scanAudio reads these columns by position, so their order here and the indexes there must change
// together. COALESCE turns NULL into 0 for the three numeric columns before they are read.
constexpr std::string_view kSelect =
    "SELECT id, project_id, filename, path, COALESCE(duration, 0), COALESCE(sample_rate, 0), COALESCE(channels, 0) "
    "FROM audio_files";

Result<AudioRecord> scanAudio(const db::Row& r) {
    AudioRecord a;
    // Columns 0 to 3 are text, and the first one that fails to read ends the scan with its error.
    for (auto [i, dst] : {std::pair{0, &a.ID}, {1, &a.ProjectID}, {2, &a.Filename}, {3, &a.Path}}) {
        auto s = TRY(r.text(static_cast<size_t>(i)));
        *dst = std::move(s);
    }
    auto d = TRY(r.real(4));
    auto sr = TRY(r.int64(5));
    auto ch = TRY(r.int64(6));
    a.Duration = d;
    a.SampleRate = sr;
    a.Channels = ch;
    return a;
}

}  // namespace

Status AudioRepository::Create(const std::string& id, const std::string& projectID, const std::string& filename,
                               const std::string& path, double duration, std::int64_t sampleRate,
                               std::int64_t channels) {
    TRY(
        db_.exec("INSERT INTO audio_files ( id, project_id, filename, path, duration, sample_rate, channels ) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {id, projectID, filename, path, duration, static_cast<long long>(sampleRate),
                  static_cast<long long>(channels)}));
    return {};
}

Result<std::vector<AudioRecord>> AudioRepository::ListByProject(const std::string& projectID) {
    // rowid settles ties between equal created_at values. A single unreadable row fails the whole
    // list instead of being left out.
    auto rows = TRY(
        db_.query(fmt::format("{} WHERE project_id = ? ORDER BY created_at DESC, rowid DESC", kSelect), {projectID}));
    std::vector<AudioRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto a = TRY(scanAudio(r));
        out.push_back(std::move(a));
    }
    return out;
}

Result<AudioRecord> AudioRepository::GetByID(const std::string& id) {
    auto row = TRY(db_.queryRow(fmt::format("{} WHERE id = ?", kSelect), {id}));
    return scanAudio(row);
}

Status AudioRepository::ReadBackProject(db::Conn& c, const std::string& projectID) {
    // Uses the same columns and converter as the other reads but the caller's connection instead
    // of db_, which is why it can be static.
    return scanEach(c, fmt::format("{} WHERE project_id = ?", kSelect), projectID, scanAudio);
}

Status AudioRepository::Delete(const std::string& id) {
    // Removes the row only; the recording at its path is not touched here. An id that matches no
    // row is no error in SQL.
    TRY(db_.exec("DELETE FROM audio_files WHERE id = ?", {id}));
    return {};
}

}  // namespace orvane::repository
