#pragma once
// SQL over chunk_quality: each generated chunk's check (what it should say, what was heard, its
// faults) and its review state.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

inline constexpr const char* kChunkPassed = "passed";
inline constexpr const char* kChunkFlagged = "flagged";
inline constexpr const char* kChunkAccepted = "accepted";
inline constexpr const char* kChunkReplaced = "replaced";

// Crosses the bridge as {"job_id","index","text","transcript","wer","faults","attempts","state",
// "start","end"}.
struct ChunkQualityRecord {
    std::string job_id;
    std::int64_t index = 0;  // 1-based, in the order of the take
    std::string text;
    std::string transcript;
    double wer = 0;
    std::vector<std::string> faults;
    std::int64_t attempts = 1;
    std::string state;
    double start = 0, end = 0;  // seconds in the take
};
void to_json(nlohmann::json& j, const ChunkQualityRecord& r);

// A take's check in short: {"job_id","chunks","flagged","to_review"}; to_review counts the chunks
// still flagged (accepted and replaced ones are reviewed).
struct QualitySummary {
    std::string job_id;
    std::int64_t chunks = 0;
    std::int64_t to_review = 0;
};
void to_json(nlohmann::json& j, const QualitySummary& s);

class QualityRepository {
public:
    explicit QualityRepository(db::Database& db) : db_(db) {}

    // Inserts the chunk's row or replaces the row of the same job and index.
    Status Put(const ChunkQualityRecord& r);
    // The job's chunks by index; empty when it was not checked.
    Result<std::vector<ChunkQualityRecord>> ListByJob(const std::string& jobID);
    // errors::notFound() when the job has no such chunk.
    Result<ChunkQualityRecord> Get(const std::string& jobID, std::int64_t index);
    // errors::notFound() when the job has no such chunk.
    Status SetState(const std::string& jobID, std::int64_t index, const std::string& state);
    // Moves every chunk after index by delta seconds (a chunk of the take was replaced by one of
    // another length).
    Status ShiftAfter(const std::string& jobID, std::int64_t index, double delta);
    // The summary of one job (zero chunks when it was not checked).
    Result<QualitySummary> Summary(const std::string& jobID);
    // The summaries of the project's generated takes that were checked, by job id.
    Result<std::map<std::string, QualitySummary>> SummariesByProject(const std::string& projectID);

    // Reads every chunk of the project's jobs as the report does, on a connection the caller holds
    // (an import's check before it commits), and also requires what the review takes for
    // granted: a known state, an index and attempts from 1, finite numbers, faults as a list of
    // words. Errors name the job and the chunk.
    static Status ReadBackProject(db::Conn& c, const std::string& projectID);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
