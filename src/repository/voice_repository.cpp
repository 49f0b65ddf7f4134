/*
 * Stores voices as rows of the voices table and turns rows back into VoiceRecord values. Reads
 * share one column list, kSelect, and pass through scanVoice, which picks columns by index and
 * parses the two JSON columns; writes build the same JSON with referencesText and tagsText. A row
 * whose JSON has the wrong shape is reported as an error. A preview runs through SetPreviewJob,
 * VoiceOfPreviewJob and SetSample, which ends it by storing the sample and clearing the job.
 */
#include "repository/voice_repository.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::repository {

namespace {

// scanVoice reads these columns by position, so the order here and its indexes must change
// together: id is 0, reference_files 5, tags 10, preview_job_id 14.
constexpr std::string_view kSelect =
    "SELECT id, name, mode, language, ref_text, reference_files, description, speaker, instruction, note, tags, "
    "sample_file, created_at, updated_at, preview_job_id FROM voices";

// An empty list is stored as "[]", which readReferences accepts; an empty text would be refused
// there.
std::string referencesText(const std::vector<VoiceReference>& refs) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& r : refs) a.push_back({{"file", r.File}, {"duration", r.Duration}});
    return a.dump();
}

std::string tagsText(const std::vector<std::string>& tags) { return nlohmann::json(tags).dump(); }

// The two list columns hold JSON this repository wrote; anything else is a damaged row.
Result<std::vector<VoiceReference>> readReferences(const std::string& text) {
    // With exceptions off, broken JSON gives a discarded value, which is not an array either, so
    // both cases end in the same error.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return fail("voice references are not a list");
    std::vector<VoiceReference> out;
    for (const auto& r : j) {
        if (!r.is_object() || !r.contains("file") || !r["file"].is_string())
            return fail("a voice reference has no file name");
        // The file name is required, but a missing or non-numeric duration reads as 0.
        auto d = r.find("duration");
        out.push_back({r["file"].get<std::string>(), d != r.end() && d->is_number() ? d->get<double>() : 0.0});
    }
    return out;
}

// More lenient than readReferences: an element that is not a string is skipped, so ["a", 5] reads
// as just "a".
Result<std::vector<std::string>> readTags(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return fail("voice tags are not a list");
    std::vector<std::string> out;
    for (const auto& t : j)
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

Result<VoiceRecord> scanVoice(const db::Row& r) {
    VoiceRecord v;
    // Index 5 is left out because reference_files needs parsing; it and the columns from 10 on
    // follow below.
    for (auto [i, dst] : {std::pair{0, &v.ID},
                          {1, &v.Name},
                          {2, &v.Mode},
                          {3, &v.Language},
                          {4, &v.RefText},
                          {6, &v.Description},
                          {7, &v.Speaker},
                          {8, &v.Instruction},
                          {9, &v.Note}}) {
        auto s = TRY(r.text(static_cast<size_t>(i)));
        *dst = std::move(s);
    }
    const auto references = TRY(r.text(5));
    v.References = TRY(readReferences(references));
    const auto tags = TRY(r.text(10));
    v.Tags = TRY(readTags(tags));
    auto sample = TRY(r.nullText(11));
    if (sample.Valid) v.SampleFile = sample.String;
    v.CreatedAt = TRY(r.time(12));
    v.UpdatedAt = TRY(r.time(13));
    auto preview = TRY(r.nullText(14));
    if (preview.Valid) v.PreviewJobID = preview.String;
    return v;
}

// One damaged row fails the whole list, since TRY returns its error at once.
Result<std::vector<VoiceRecord>> scanAll(const std::vector<db::Row>& rows) {
    std::vector<VoiceRecord> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(TRY(scanVoice(r)));
    return out;
}

}  // namespace

// Works on the caller's connection, so it can take part in a transaction held there. The record's
// CreatedAt, UpdatedAt and PreviewJobID are not written; those columns get the table's defaults.
Status VoiceRepository::Insert(db::Conn& c, const VoiceRecord& v) {
    TRY(
        c.exec("INSERT INTO voices (id, name, mode, language, ref_text, reference_files, description, speaker, "
               "instruction, note, tags, sample_file) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {v.ID, v.Name, v.Mode, v.Language, v.RefText, referencesText(v.References), v.Description, v.Speaker,
                v.Instruction, v.Note, tagsText(v.Tags), v.SampleFile}));
    return {};
}

Status VoiceRepository::Create(const VoiceRecord& v) {
    return db_.withConn([&](db::Conn& c) { return Insert(c, v); });
}

Result<std::vector<VoiceRecord>> VoiceRepository::List() {
    // NOCASE folds ASCII letters only, so "Anna" and "anna" sort as equal while "É" and "é" do
    // not. The id keeps the order stable.
    return scanAll(TRY(db_.query(fmt::format("{} ORDER BY name COLLATE NOCASE, id", kSelect))));
}

Result<VoiceRecord> VoiceRepository::GetByID(db::Conn& c, const std::string& id) {
    return scanVoice(TRY(c.queryRow(fmt::format("{} WHERE id = ?", kSelect), {id})));
}

Result<VoiceRecord> VoiceRepository::GetByID(const std::string& id) {
    return db_.withConn([&](db::Conn& c) { return GetByID(c, id); });
}

Result<std::optional<VoiceRecord>> VoiceRepository::FindByName(const std::string& name) {
    auto rows = TRY(db_.query(fmt::format("{} WHERE name = ? COLLATE NOCASE", kSelect), {name}));
    if (rows.empty()) return std::optional<VoiceRecord>{};
    return std::optional<VoiceRecord>{TRY(scanVoice(rows.front()))};
}

// Mode, references, sample and preview job stay as they are, even when the record passed in holds
// other values.
Status VoiceRepository::Update(const VoiceRecord& v) {
    TRY(db_.exec(
        "UPDATE voices SET name = ?, language = ?, ref_text = ?, description = ?, speaker = ?, "
        "instruction = ?, note = ?, tags = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {v.Name, v.Language, v.RefText, v.Description, v.Speaker, v.Instruction, v.Note, tagsText(v.Tags), v.ID}));
    return {};
}

Status VoiceRepository::SetSample(const std::string& id, const std::string& file) {
    // One statement changes both columns, so no reader sees the new sample with its job still
    // pending, and VoiceOfPreviewJob stops finding the voice.
    TRY(db_.exec(
        "UPDATE voices SET sample_file = ?, preview_job_id = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {file, id}));
    return {};
}

// Passing nullopt clears the pending job. Unlike SetSample, this leaves updated_at alone.
Status VoiceRepository::SetPreviewJob(const std::string& id, const std::optional<std::string>& jobID) {
    TRY(db_.exec("UPDATE voices SET preview_job_id = ? WHERE id = ?", {jobID, id}));
    return {};
}

Result<std::optional<std::string>> VoiceRepository::VoiceOfPreviewJob(const std::string& jobID) {
    auto rows = TRY(db_.query("SELECT id FROM voices WHERE preview_job_id = ?", {jobID}));
    if (rows.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(rows.front().text(0))};
}

// Removes the row only; the files in the voice's folder are not touched here.
Status VoiceRepository::Delete(const std::string& id) {
    TRY(db_.exec("DELETE FROM voices WHERE id = ?", {id}));
    return {};
}

}  // namespace orvane::repository
