/*
 * Stores generation requests as queued job rows, and cancels, repeats and lists those jobs. A new
 * job passes through EnqueueAs, which writes the row, logs and publishes it, and then wakes the
 * scheduler if one is set. Cancelling uses the shared job controls for work a worker may hold, and
 * the repository row for work still queued. A retry is a new job with the old payload; the
 * repository's record of the pair is what keeps a second one out.
 */
#include "service/queue.h"

#include <thread>

#include "core/uuid.h"
#include "jobs/job.h"
#include "speech/speech_text.h"

namespace orvane::service {

namespace {

bool isFinal(const std::string& status) {
    return status == jobs::kStatusCompleted || status == jobs::kStatusFailed || status == jobs::kStatusCancelled;
}

}  // namespace

Result<std::string> Queue::Enqueue(const std::optional<std::string>& projectID, const std::string& jobType,
                                   const nlohmann::json& payload) {
    return EnqueueAs(newUUID(), projectID, jobType, payload);
}

Result<std::string> Queue::EnqueueAs(const std::string& id, const std::optional<std::string>& projectID,
                                     const std::string& jobType, const nlohmann::json& payload) {
    // admit returns nothing, so a failed Create gets out through this variable. It is read right
    // after the call, so admit has to have finished by then.
    Status admitted;
    auto admit = [&] {
        // The row comes first, so whoever receives job_created can already look the job up. When
        // Create fails, nothing is logged or published.
        if (auto created = jobRepo_.Create(id, projectID, jobType, payload); !created) {
            admitted = fail(created.error());
            return;
        }
        log(id, "Job created and queued");
        jobs::publish(
            publisher_.load(),
            jobs::JobEvent{.Type = "job_created", .JobID = id, .State = jobs::kStatusQueued, .Message = "Job queued"});
    };
    auto* scheduler = scheduler_.load();
    if (scheduler)
        scheduler->Admit(admit);
    else
        admit();
    if (!admitted) return fail(admitted.error());
    if (scheduler) scheduler->Wake();
    return id;
}

// The state read here can be out of date a moment later, because a worker may claim the job
// meanwhile. A queued job is therefore cancelled in the controls and then in its row, and the row
// update tells whether it was still queued.
Status Queue::Cancel(const std::string& jobID) {
    const auto job = TRY(jobRepo_.GetByID(jobID));

    if (job.State == jobs::kStatusRunning)
        cancelClaimedJob(jobID);
    else
        controls_.Cancel(jobID);
    log(jobID, "Job cancelled by user");

    if (job.State != jobs::kStatusQueued) return {};
    // If the job was read as queued but claimed before this update, the update changes nothing and
    // gives false. The request then goes the way of a running job's.
    if (!TRY(jobRepo_.SetCancelledIfQueued(jobID))) cancelClaimedJob(jobID);
    return {};
}

Status Queue::CancelProjectJobs(const std::string& projectID, std::chrono::milliseconds bound) {
    auto unfinished = TRY(jobRepo_.ListUnfinishedOfProject(projectID));
    // The cancels go out before the waiting starts, so that the jobs wind down side by side. The
    // first cancel that fails ends the call.
    for (const auto& job : unfinished) TRY(Cancel(job.ID));
    // One deadline for the whole list: with a bound of 5 s, a first job that takes 4 s to stop
    // leaves 1 s for the others.
    const auto end = std::chrono::steady_clock::now() + bound;
    for (const auto& job : unfinished) {
        for (;;) {
            // The state is read before the clock is checked, so a job that has already stopped
            // passes even when the time is up.
            auto now = TRY(jobRepo_.GetByID(job.ID));
            if (now.State != jobs::kStatusRunning) break;
            if (std::chrono::steady_clock::now() >= end)
                return failf("job {} of the project is still running; try again when it has stopped", job.ID);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return {};
}

void Queue::cancelClaimedJob(const std::string& jobID) {
    if (controls_.CancelWhenRegistered(jobID)) return;
    // The request now waits for the worker to register the job. If the job ended before it ever
    // registered (a payload that does not decode, an unknown type), drop the request again.
    auto now = jobRepo_.GetByID(jobID);
    // If the lookup fails, the request stays in place, since the job may still register.
    if (now && isFinal(now->State)) controls_.Remove(jobID);
}

Result<std::string> Queue::RetryJob(const std::string& jobID,
                                    const std::function<Status(const std::string&, const std::string&)>& beforeQueued) {
    auto job = TRY(jobRepo_.GetByID(jobID));
    if (job.JobType != jobs::kTypeQwenGenerate && job.JobType != jobs::kTypeQwenDesign &&
        job.JobType != jobs::kTypeQwenCustom)
        return failf("job {} is not a generation job", jobID);
    if (job.State != jobs::kStatusFailed && job.State != jobs::kStatusCancelled)
        return failf("job {} is {}: only a failed or cancelled job can be retried", jobID, job.State);
    auto payload = nlohmann::json::parse(job.Payload, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return failf("job {} has an unreadable payload", jobID);
    // This catches the ordinary second retry. Two calls at the same moment can both get past it;
    // RecordRetry below decides between them.
    if (auto earlier = TRY(earlierRetry(jobID))) return alreadyRetried(jobID, *earlier);

    // The id is made before the job exists, because the retry record and beforeQueued both need
    // it; hence EnqueueAs and not Enqueue below.
    std::string id = newUUID();
    if (!TRY(jobRepo_.RecordRetry(jobID, id))) {
        // Another call won the race; it may also have given up again in the meantime.
        auto winner = TRY(jobRepo_.RetriedAs(jobID));
        if (!winner) return failf("job {} is being retried at this moment", jobID);
        return alreadyRetried(jobID, *winner);
    }
    // From here this call owns the one retry of the job; on failure it gives it up again, so that
    // the user can try once more.
    if (beforeQueued) {
        // Runs while the new job has no row yet, so no worker can claim it before the handover is
        // done.
        if (auto taken = beforeQueued(jobID, id); !taken) {
            (void)jobRepo_.ForgetRetry(jobID, id);
            return fail(taken.error());
        }
    }
    std::optional<std::string> project;
    if (job.ProjectID.Valid) project = job.ProjectID.String;
    if (auto queued = EnqueueAs(id, project, job.JobType, payload); !queued) {
        // The chunks go back to the job that made them, for the next attempt.
        if (beforeQueued) (void)beforeQueued(id, jobID);
        (void)jobRepo_.ForgetRetry(jobID, id);
        return fail(queued.error());
    }
    // Written once the new job is stored. earlierRetry can find the retry again by this line's
    // prefix.
    log(jobID, kRetriedAsPrefix + id);
    return id;
}

Result<std::optional<std::string>> Queue::earlierRetry(const std::string& jobID) {
    if (auto recorded = TRY(jobRepo_.RetriedAs(jobID))) return recorded;
    // Retries made before they were recorded left only their log line.
    auto line = TRY(jobLogRepo_.FirstStartingWith(jobID, kRetriedAsPrefix));
    if (!line) return std::optional<std::string>{};
    // The rest of the line is the id: "Retried as job 7f3" gives "7f3". It is then recorded, so
    // that the next call finds it without the log; if recording fails, the line still answers.
    std::string id = line->substr(std::string_view(kRetriedAsPrefix).size());
    (void)jobRepo_.RecordRetry(jobID, id);
    return std::optional<std::string>{std::move(id)};
}

std::unexpected<Error> Queue::alreadyRetried(const std::string& jobID, const std::string& retryID) {
    return failf("job {} was already retried as {}", jobID, retryID);
}

Result<std::string> Queue::Qwen(const std::string& projectID, const std::string& title, const std::string& text,
                                const std::vector<std::string>& speakerWavs, const nlohmann::json& settings) {
    // Checked before anything is stored, so a refused request leaves no job behind.
    TRY(speech::checkSpeechRequest(text, settings));
    nlohmann::json payload{
        {"title", title}, {"text", text}, {"speaker_wavs", nlohmann::json::array()}, {"settings", settings}};
    for (const auto& w : speakerWavs) payload["speaker_wavs"].push_back(w);
    return Enqueue(projectID, jobs::kTypeQwenGenerate, payload);
}

Result<std::string> Queue::QwenDesign(const std::string& projectID, const std::string& title, const std::string& text,
                                      const nlohmann::json& settings) {
    TRY(speech::checkSpeechRequest(text, settings));
    return Enqueue(projectID, jobs::kTypeQwenDesign, {{"title", title}, {"text", text}, {"settings", settings}});
}

Result<std::string> Queue::QwenCustom(const std::string& projectID, const std::string& title, const std::string& text,
                                      const nlohmann::json& settings) {
    TRY(speech::checkSpeechRequest(text, settings));
    return Enqueue(projectID, jobs::kTypeQwenCustom, {{"title", title}, {"text", text}, {"settings", settings}});
}

Result<repository::JobList> Queue::ListJobs(const std::string& status) {
    if (status.empty()) return jobRepo_.ListAll(kListJobsLimit);
    return jobRepo_.ListByStatus(status, kListJobsLimit);
}

Result<repository::JobLogList> Queue::GetJobLogs(const std::string& jobID) {
    auto tail = TRY(jobLogRepo_.ListNewest(jobID, kJobLogsLimit));
    if (tail.lines.empty()) return repository::JobLogList{};
    // With 620 stored lines and the limit of 500, the tail holds the last 500 and earlier is 120,
    // so the caller gets 501 entries. The note borrows the time of the oldest line kept, which
    // keeps the list in time order.
    if (tail.earlier > 0) {
        // The end of a long job (its failure, where its audio went) matters more than its start;
        // the first line says that the log is not whole. It has no stored line's id.
        repository::JobLogRecord note{
            .ID = 0,
            .JobID = jobID,
            .Message = fmt::format("... {} earlier line{} left out", tail.earlier, tail.earlier == 1 ? "" : "s"),
            .CreatedAt = tail.lines.front().CreatedAt};
        tail.lines.insert(tail.lines.begin(), std::move(note));
    }
    return repository::JobLogList{std::move(tail.lines)};
}

}  // namespace orvane::service
