#pragma once
// Turns generation requests into persistent jobs, cancels them, and lists jobs and their logs
// for the front-end.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jobs/events/publisher.h"
#include "jobs/job_control.h"
#include "jobs/scheduler.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"

namespace orvane::service {

inline constexpr std::int64_t kListJobsLimit = 200;
inline constexpr std::int64_t kJobLogsLimit = 500;

class Queue {
public:
    // scheduler: the one to wake when a job is queued, so that an idle queue starts it at once.
    Queue(repository::Job& jobRepo, repository::JobLog& jobLogRepo, jobs::JobControl& controls,
          jobs::Scheduler* scheduler = nullptr)
        : jobRepo_(jobRepo), jobLogRepo_(jobLogRepo), controls_(controls), scheduler_(scheduler) {}

    // Both are set once at start, before concurrent use.
    void SetPublisher(jobs::Publisher* p) { publisher_.store(p); }
    // The scheduler to wake when a job is queued, so that an idle queue starts it at once.
    void SetScheduler(jobs::Scheduler* s) { scheduler_.store(s); }

    // Stores a "queued" job and returns its id.
    Result<std::string> Enqueue(const std::optional<std::string>& projectID, const std::string& jobType,
                                const nlohmann::json& payload);
    // Enqueue under an id chosen by the caller.
    Result<std::string> EnqueueAs(const std::string& id, const std::optional<std::string>& projectID,
                                  const std::string& jobType, const nlohmann::json& payload);
    // A queued job is cancelled here; a running one is signalled and ended by the worker; a
    // finished one is left as it is.
    Status Cancel(const std::string& jobID);
    // Cancels every queued and running job of a project and waits up to bound for the running
    // ones to end, so that nothing writes into the project after it is deleted. Fails, naming
    // the job, when one is still running then.
    Status CancelProjectJobs(const std::string& projectID, std::chrono::milliseconds bound);

    // The ids of every job of the project, in any state: what they left outside the database
    // (chunks of long texts) goes with the project.
    Result<std::vector<std::string>> ProjectJobIDs(const std::string& projectID) {
        return jobRepo_.ListIDsOfProject(projectID);
    }

    // The front-end's operations.
    Result<std::string> Qwen(const std::string& projectID, const std::string& title, const std::string& text,
                             const std::vector<std::string>& speakerWavs, const nlohmann::json& settings);
    Result<std::string> QwenDesign(const std::string& projectID, const std::string& title, const std::string& text,
                                   const nlohmann::json& settings);
    Result<std::string> QwenCustom(const std::string& projectID, const std::string& title, const std::string& text,
                                   const nlohmann::json& settings);
    Status CancelJob(const std::string& jobID) { return Cancel(jobID); }
    // Queues a failed or cancelled generation job again, with the same payload, and returns the
    // new job's id. beforeQueued runs with the old and the new id before the new job can be
    // claimed (the speech handlers hand the old job's finished chunks over there). A job is
    // retried once: a second call, at the same time or after a restart, fails with "job <id> was
    // already retried as <new id>".
    Result<std::string> RetryJob(
        const std::string& jobID,
        const std::function<Status(const std::string&, const std::string&)>& beforeQueued = {});
    // Empty status: the 200 newest jobs; otherwise the 200 oldest with that status. Nothing (null
    // on the bridge) when there are none.
    Result<repository::JobList> ListJobs(const std::string& status);
    // The newest 500 lines of the job, oldest first, after a first line "... N earlier lines left
    // out" when there were more; nothing when there are none.
    Result<repository::JobLogList> GetJobLogs(const std::string& jobID);

private:
    // The first words of the line a retried job logs; the retry's id follows.
    static constexpr const char* kRetriedAsPrefix = "Retried as job ";
    // The job that already repeats jobID, if any.
    Result<std::optional<std::string>> earlierRetry(const std::string& jobID);
    static std::unexpected<Error> alreadyRetried(const std::string& jobID, const std::string& retryID);
    void log(const std::string& jobID, const std::string& message) { (void)jobLogRepo_.Append(jobID, message); }
    // After a claim raced the cancel of a queued job: make sure the worker sees the request.
    void cancelClaimedJob(const std::string& jobID);

    repository::Job& jobRepo_;
    repository::JobLog& jobLogRepo_;
    jobs::JobControl& controls_;
    std::atomic<jobs::Publisher*> publisher_{nullptr};
    std::atomic<jobs::Scheduler*> scheduler_{nullptr};
};

}  // namespace orvane::service
