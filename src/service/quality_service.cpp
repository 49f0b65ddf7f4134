#include "service/quality_service.h"

#include <filesystem>
#include <system_error>

#include "jobs/handlers/speech_handlers.h"
#include "media/splice.h"
#include "media/wav.h"
#include "system/files.h"

namespace orvane::service {

void to_json(nlohmann::json& j, const QualityReport& r) {
    j = {{"job_id", r.job_id}, {"take_id", r.take_id}, {"summary", r.summary}, {"chunks", r.chunks}};
}

Result<repository::GeneratedAudioRecord> QualityService::takeOf(const repository::JobRecord& job) {
    if (job.ProjectID.Valid) {
        auto list = TRY(generated_.ListByProject(job.ProjectID.String, 1000000));
        if (list)
            for (auto& r : *list)
                if (r.JobID.Valid && r.JobID.String == job.ID) return r;
    }
    return failf("the take of job {} is gone", job.ID);
}

Result<QualityReport> QualityService::GetQualityReport(const std::string& jobID) {
    auto job = TRY(jobs_.GetByID(jobID));
    QualityReport r;
    r.job_id = jobID;
    if (auto take = takeOf(job)) r.take_id = take->ID;
    r.summary = TRY(quality_.Summary(jobID));
    r.chunks = TRY(quality_.ListByJob(jobID));
    return r;
}

Status QualityService::AcceptChunk(const std::string& jobID, std::int64_t index) {
    return quality_.SetState(jobID, index, repository::kChunkAccepted);
}

Result<std::map<std::string, repository::QualitySummary>> QualityService::GetQualitySummaries(
    const std::string& projectID) {
    return quality_.SummariesByProject(projectID);
}

Result<repository::ChunkQualityRecord> QualityService::RegenerateChunk(const Context& ctx, const std::string& jobID,
                                                                       std::int64_t index, const std::string& text) {
    auto chunk = TRY(quality_.Get(jobID, index));
    auto job = TRY(jobs_.GetByID(jobID));
    auto take = TRY(takeOf(job));
    const std::string spoken = text.empty() ? chunk.text : text;
    TRY(speech::checkSpeechText(spoken));
    if (spoken.find_first_not_of(" \t\r\n") == std::string::npos) return fail("nothing to speak");

    // The take's own kind of job with its settings, for this one chunk. It is a job like any
    // other: the GPU lock, a remote slot, and its own check.
    auto payload = nlohmann::json::parse(job.Payload, nullptr, false);
    if (!payload.is_object()) return failf("job {} has no payload to speak from", jobID);
    payload["text"] = spoken;
    payload["title"] = fmt::format("{} (chunk {} again)", payload.value("title", std::string()), index);
    const std::string again = TRY(
        queue_.Enqueue(job.ProjectID.Valid ? std::optional(job.ProjectID.String) : std::nullopt, job.JobType, payload));
    repository::JobRecord done;
    for (;;) {
        done = TRY(jobs_.GetByID(again));
        if (done.State == "completed" || done.State == "failed" || done.State == "cancelled") break;
        if (!ctx.sleepFor(poll)) {
            (void)queue_.Cancel(again);  // nobody waits for it any more
            return fail(ctx.check().error());
        }
    }
    if (done.State != "completed")
        return failf("speaking chunk {} again {}: {}", index, done.State,
                     done.ErrorText.Valid ? done.ErrorText.String : done.State);
    auto fresh = TRY(takeOf(done));

    std::lock_guard lk(spliceMu_);
    const double before = TRY(media::readWavInfo(take.OutputPath)).Duration;
    {
        auto out = TRY(files::PendingFile::create(take.OutputPath, 0644, ".wav"));
        TRY(media::spliceWav(take.OutputPath, chunk.start, chunk.end, fresh.OutputPath, out.fd(), out.tempPath(),
                             jobs::handlers::kChunkCrossfade));
        TRY(out.commit());
    }
    const double after = TRY(media::readWavInfo(take.OutputPath)).Duration;
    const double delta = after - before;
    // A clip laid down at the take's length (from the file's header, or the page's player, which
    // may differ by a few milliseconds) played all of it and goes on doing so.
    constexpr double kWholeTakeSlack = 0.05;
    TRY(storylines_.FitClipsToTake(take.ID, before, after, kWholeTakeSlack));
    TRY(scripts_.SetTakeLength(take.ID, before, after, kWholeTakeSlack));

    // The chunk takes its new words and what its own check heard; the chunks after it move.
    repository::ChunkQualityRecord row = chunk;
    row.text = spoken;
    row.attempts = chunk.attempts + 1;
    row.end = chunk.end + delta;
    row.state = repository::kChunkReplaced;
    auto checked = TRY(quality_.ListByJob(again));
    if (checked.size() == 1) {
        row.transcript = checked[0].transcript;
        row.wer = checked[0].wer;
        row.faults = checked[0].faults;
        row.attempts = chunk.attempts + checked[0].attempts;
        if (checked[0].state == repository::kChunkFlagged) row.state = repository::kChunkFlagged;
    } else {
        row.transcript.clear();
        row.wer = 0;
        row.faults.clear();
    }
    TRY(quality_.Put(row));
    TRY(quality_.ShiftAfter(jobID, index, delta));
    // The helper job's take lived only to be spliced in.
    TRY(generated_.Delete(fresh.ID));
    std::error_code ec;
    std::filesystem::remove(fresh.OutputPath, ec);
    return row;
}

}  // namespace orvane::service
