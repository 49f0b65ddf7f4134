#pragma once
// Review of the quality check's verdicts: a take's report, accepting a flagged chunk as it is,
// and speaking one chunk again (with corrected text if given) and putting it back in its take,
// which keeps its record, so storylines and books that use the take keep pointing at it.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_repository.h"
#include "repository/quality_repository.h"
#include "repository/script_repository.h"
#include "repository/storyline_repository.h"
#include "service/queue.h"

namespace orvane::service {

// {"job_id","take_id","summary":{...},"chunks":[...]}; take_id is empty when the job's take is
// gone.
struct QualityReport {
    std::string job_id;
    std::string take_id;
    repository::QualitySummary summary;
    std::vector<repository::ChunkQualityRecord> chunks;
};
void to_json(nlohmann::json& j, const QualityReport& r);

class QualityService {
public:
    QualityService(repository::QualityRepository& quality, repository::Job& jobs, repository::GeneratedAudio& generated,
                   repository::StorylineRepository& storylines, repository::ScriptRepository& scripts, Queue& queue)
        : quality_(quality),
          jobs_(jobs),
          generated_(generated),
          storylines_(storylines),
          scripts_(scripts),
          queue_(queue) {}

    // The job's chunks as checked; no chunks when it was not checked. Errors: the job's lookup.
    Result<QualityReport> GetQualityReport(const std::string& jobID);
    // The chunk stays as it is and counts as reviewed. errors::notFound() for no such chunk.
    Status AcceptChunk(const std::string& jobID, std::int64_t index);
    // Speaks the chunk again through a job of the take's own kind (text: the chunk's own when
    // empty), waits for it, and splices its audio into the take in place of the chunk; later
    // chunks move by the change of length, and so do the ends of the storyline clips and script
    // lines that play the take (see FitClipsToTake). Gives the chunk's new row. Errors: no such chunk,
    // "the take of job <id> is gone", the job's failure, the splice's.
    Result<repository::ChunkQualityRecord> RegenerateChunk(const Context& ctx, const std::string& jobID,
                                                           std::int64_t index, const std::string& text);
    // The project's checked takes in short, by job id (a take's record has its job id).
    Result<std::map<std::string, repository::QualitySummary>> GetQualitySummaries(const std::string& projectID);
    // One job's summary: what a book chapter shows for the job that spoke it.
    Result<repository::QualitySummary> GetJobQuality(const std::string& jobID) { return quality_.Summary(jobID); }

    // How often RegenerateChunk looks at its job.
    std::chrono::milliseconds poll{100};

private:
    Result<repository::GeneratedAudioRecord> takeOf(const repository::JobRecord& job);

    repository::QualityRepository& quality_;
    repository::Job& jobs_;
    repository::GeneratedAudio& generated_;
    repository::StorylineRepository& storylines_;
    repository::ScriptRepository& scripts_;
    Queue& queue_;
    // One splice of a take at a time.
    std::mutex spliceMu_;
};

}  // namespace orvane::service
