/*
 * Writes, reads and deletes generated_audio rows and encodes the records as JSON. The reads share
 * one column list and one scanner that goes by index, so the two must change together.
 * ReadBackProject uses that same scanner on the caller's connection, so its check covers what the
 * listing and the single lookup will later read.
 */
#include "repository/generated_audio_repository.h"

#include "repository/read_back.h"

namespace orvane::repository {

void to_json(nlohmann::json& j, const GeneratedAudioRecord& r) {
    j = nlohmann::json{{"ID", r.ID},
                       {"ProjectID", r.ProjectID},
                       {"JobID", r.JobID},
                       {"Title", r.Title},
                       {"TextPrompt", r.TextPrompt},
                       {"OutputPath", r.OutputPath},
                       {"GenerationType", r.GenerationType},
                       {"ModelUsed", r.ModelUsed},
                       {"CreatedAt", r.CreatedAt}};
}

namespace {

constexpr std::string_view kColumns =
    "id, project_id, job_id, title, text_prompt, output_path, generation_type, model_used, created_at";

Result<GeneratedAudioRecord> scanGenerated(const db::Row& r) {
    GeneratedAudioRecord g;
    // These columns are read as required text; the next loop reads the ones that may be NULL. The
    // first pair names its type because the bare braces after it give the compiler nothing to
    // deduce from.
    for (auto [i, dst] : {std::pair{0, &g.ID}, {1, &g.ProjectID}, {5, &g.OutputPath}}) {
        auto s = TRY(r.text(static_cast<size_t>(i)));
        *dst = std::move(s);
    }
    for (auto [i, dst] :
         {std::pair{2, &g.JobID}, {3, &g.Title}, {4, &g.TextPrompt}, {6, &g.GenerationType}, {7, &g.ModelUsed}}) {
        auto s = TRY(r.nullText(static_cast<size_t>(i)));
        *dst = std::move(s);
    }
    auto t = TRY(r.time(8));
    g.CreatedAt = t;
    return g;
}

}  // namespace

// Running on the caller's connection lets it see rows that this connection has not committed yet.
// There is no limit, since the whole project is to be checked.
Status GeneratedAudio::ReadBackProject(db::Conn& c, const std::string& projectID) {
    return scanEach(c, fmt::format("SELECT {} FROM generated_audio WHERE project_id = ?", kColumns), projectID,
                    scanGenerated);
}

// The column created_at is not supplied, so its value is left to the table.
Status GeneratedAudio::Create(const std::string& id, const std::string& projectID,
                              const std::optional<std::string>& jobID, const std::string& title,
                              const std::string& outputPath, const std::string& generationType,
                              const std::optional<std::string>& modelUsed,
                              const std::optional<std::string>& textPrompt) {
    auto r = db_.exec(
        "INSERT INTO generated_audio ( id, project_id, job_id, title, text_prompt, output_path, generation_type, "
        "model_used ) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, projectID, jobID, title, textPrompt, outputPath, generationType, modelUsed});
    if (!r) return failWrap(r.error(), "insert generated audio");
    return {};
}

// The limit goes straight into the query, where SQLite takes a negative number as no limit. One
// row that can't be scanned fails the whole list.
Result<std::optional<std::vector<GeneratedAudioRecord>>> GeneratedAudio::ListByProject(const std::string& projectID,
                                                                                       long long limit) {
    auto rows = db_.query(fmt::format("SELECT {} FROM generated_audio WHERE project_id = ? "
                                      "ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                      kColumns),
                          {projectID, limit});
    if (!rows) return failWrap(rows.error(), "list generated audio");
    if (rows->empty()) return std::optional<std::vector<GeneratedAudioRecord>>{};
    std::vector<GeneratedAudioRecord> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto g = scanGenerated(r);
        if (!g) return failWrap(g.error(), "scan generated audio");
        out.push_back(std::move(*g));
    }
    return std::optional{std::move(out)};
}

Result<GeneratedAudioRecord> GeneratedAudio::GetByID(const std::string& id) {
    auto row = TRY(db_.queryRow(fmt::format("SELECT {} FROM generated_audio WHERE id = ?", kColumns), {id}));
    return scanGenerated(row);
}

// Only the row goes; the file at output_path is not touched. An id that matches no row still
// counts as success.
Status GeneratedAudio::Delete(const std::string& id) {
    TRY(db_.exec("DELETE FROM generated_audio WHERE id = ?", {id}));
    return {};
}

}  // namespace orvane::repository
