/*
 * Stores one row per checked chunk and reads it back for the report, the review and the per-job
 * counts. Put writes the faults as a JSON list, and readRow turns them back into strings,
 * forgiving a list it cannot use. readSoundRow adds strict checks on top of readRow and serves
 * only ReadBackProject. Both summary queries must select job id, chunk count and flagged count in
 * that order, since they share readSummary.
 */
#include "repository/quality_repository.h"

#include <cmath>

#include "repository/read_back.h"
#include "repository/rows.h"

namespace orvane::repository {

namespace {

// Serves as select list and as insert list: the column numbers in readRow and the values in Put
// follow this order. Put adds updated_at itself, after the ten placeholders for these columns.
constexpr const char* kColumns = "job_id, chunk_index, text, transcript, wer, faults, attempts, state, start_s, end_s";

Result<ChunkQualityRecord> readRow(const db::Row& r) {
    ChunkQualityRecord q;
    q.job_id = TRY(r.text(0));
    q.index = TRY(r.int64(1));
    q.text = TRY(r.text(2));
    q.transcript = TRY(r.text(3));
    q.wer = TRY(r.real(4));
    // A list written by this repository; anything else reads as no faults rather than failing
    // the whole report.
    auto faults = nlohmann::json::parse(TRY(r.text(5)), nullptr, false);
    // Parsing is told not to throw, so malformed text gives a value that is not an array and the
    // faults stay empty. Elements that are not strings are dropped: ["a", 3] reads as one fault.
    if (faults.is_array())
        for (const auto& f : faults)
            if (f.is_string()) q.faults.push_back(f.get<std::string>());
    q.attempts = TRY(r.int64(6));
    q.state = TRY(r.text(7));
    q.start = TRY(r.real(8));
    q.end = TRY(r.real(9));
    return q;
}

Result<QualitySummary> readSummary(const db::Row& r) {
    return QualitySummary{TRY(r.text(0)), TRY(r.int64(1)), TRY(r.int64(2))};
}

// A row as the review may show and act on it: readRow alone forgives what the check would not
// have written.
Result<ChunkQualityRecord> readSoundRow(const db::Row& r) {
    auto q = TRY(readRow(r));
    const auto where = fmt::format("job {} chunk {}", q.job_id, q.index);
    if (q.state != kChunkPassed && q.state != kChunkFlagged && q.state != kChunkAccepted && q.state != kChunkReplaced)
        return failf("{}: state {:?}", where, q.state);
    if (q.index < 1 || q.attempts < 1) return failf("{}: index or attempts below 1", where);
    // Has to come before the range checks below, because NaN compares false with everything and
    // would pass them. In those checks a chunk of no length is accepted: start 2.0 with end 2.0
    // passes, end 1.5 does not.
    for (double v : {q.wer, q.start, q.end})
        if (!std::isfinite(v)) return failf("{}: a number that is not finite", where);
    if (q.wer < 0 || q.start < 0 || q.end < q.start) return failf("{}: its WER or its place in the take", where);
    auto faults = nlohmann::json::parse(TRY(r.text(5)), nullptr, false);
    // Compares the stored list with what readRow kept, which exposes dropped elements: ["a", 3]
    // has two elements against one kept fault and is refused.
    if (!faults.is_array() || faults.size() != q.faults.size()) return failf("{}: faults", where);
    return q;
}

}  // namespace

void to_json(nlohmann::json& j, const ChunkQualityRecord& r) {
    j = {{"job_id", r.job_id}, {"index", r.index},   {"text", r.text},         {"transcript", r.transcript},
         {"wer", r.wer},       {"faults", r.faults}, {"attempts", r.attempts}, {"state", r.state},
         {"start", r.start},   {"end", r.end}};
}

void to_json(nlohmann::json& j, const QualitySummary& s) {
    j = {{"job_id", s.job_id}, {"chunks", s.chunks}, {"to_review", s.to_review}};
}

Status QualityRepository::Put(const ChunkQualityRecord& r) {
    // A replaced row takes all its values from r, including the state, so a review decision stored
    // earlier survives only if r carries it.
    auto s = db_.exec(fmt::format("INSERT OR REPLACE INTO chunk_quality ({}, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
                                  "?, ?, ?, ?, CURRENT_TIMESTAMP)",
                                  kColumns),
                      {r.job_id, static_cast<long long>(r.index), r.text, r.transcript, r.wer,
                       nlohmann::json(r.faults).dump(), static_cast<long long>(r.attempts), r.state, r.start, r.end});
    if (!s) return failWrap(s.error(), "store chunk quality");
    return {};
}

Result<std::vector<ChunkQualityRecord>> QualityRepository::ListByJob(const std::string& jobID) {
    return scanRows(
        db_.query(fmt::format("SELECT {} FROM chunk_quality WHERE job_id = ? ORDER BY chunk_index", kColumns), {jobID}),
        readRow, "list chunk quality");
}

Result<ChunkQualityRecord> QualityRepository::Get(const std::string& jobID, std::int64_t index) {
    auto row =
        TRY(db_.queryRow(fmt::format("SELECT {} FROM chunk_quality WHERE job_id = ? AND chunk_index = ?", kColumns),
                         {jobID, static_cast<long long>(index)}));
    return readRow(row);
}

Status QualityRepository::SetState(const std::string& jobID, std::int64_t index, const std::string& state) {
    auto r = TRY(db_.exec(
        "UPDATE chunk_quality SET state = ?, updated_at = CURRENT_TIMESTAMP WHERE job_id = ? AND chunk_index = ?",
        {state, jobID, static_cast<long long>(index)}));
    // The count is of rows matched, not of values that differ, so setting the state a chunk
    // already has still succeeds.
    if (r.rowsAffected == 0) return fail(errors::notFound());
    return {};
}

Status QualityRepository::ShiftAfter(const std::string& jobID, std::int64_t index, double delta) {
    // Start and end move by the same amount, so lengths are kept: with delta -0.5 a chunk at 4.0
    // to 6.0 moves to 3.5 to 5.5. The chunk at index itself is not touched, and a second call
    // shifts again. Nothing after index is not an error.
    TRY(
        db_.exec("UPDATE chunk_quality SET start_s = start_s + ?, end_s = end_s + ? WHERE job_id = ? AND "
                 "chunk_index > ?",
                 {delta, delta, jobID, static_cast<long long>(index)}));
    return {};
}

Result<QualitySummary> QualityRepository::Summary(const std::string& jobID) {
    // An aggregate without GROUP BY returns one row even when no chunk matches; SUM is then NULL,
    // which COALESCE turns into 0. The job id is bound as a value because there may be no row to
    // take it from. States passed, flagged, flagged give 3 chunks and 2 to review.
    auto row =
        TRY(db_.queryRow("SELECT ?, COUNT(*), COALESCE(SUM(state = 'flagged'), 0) FROM chunk_quality WHERE "
                         "job_id = ?",
                         {jobID, jobID}));
    return readSummary(row);
}

Result<std::map<std::string, QualitySummary>> QualityRepository::SummariesByProject(const std::string& projectID) {
    // GROUP BY yields no row for a job without chunks, so an unchecked take is absent from the
    // map, where Summary would report zeros. IN, unlike a join, does not count chunks twice when
    // several generated_audio rows share a job.
    auto rows = TRY(
        db_.query("SELECT q.job_id, COUNT(*), COALESCE(SUM(q.state = 'flagged'), 0) FROM chunk_quality q "
                  "WHERE q.job_id IN (SELECT job_id FROM generated_audio WHERE project_id = ? AND job_id IS NOT NULL) "
                  "GROUP BY q.job_id",
                  {projectID}));
    std::map<std::string, QualitySummary> out;
    for (const auto& r : rows) {
        auto s = TRY(readSummary(r));
        out.emplace(s.job_id, s);
    }
    return out;
}

Status QualityRepository::ReadBackProject(db::Conn& c, const std::string& projectID) {
    // Selects through jobs, not generated_audio, so chunks of a job without a stored take are
    // checked too. The scan stops at the first bad row, and the ordering makes that the lowest
    // chunk of its job.
    return scanEach(c,
                    fmt::format("SELECT {} FROM chunk_quality WHERE job_id IN (SELECT id FROM jobs WHERE project_id = "
                                "?) ORDER BY job_id, chunk_index",
                                kColumns),
                    projectID, readSoundRow);
}

}  // namespace orvane::repository
