#pragma once
// Every statement on the jobs table, including the claim of the oldest queued job, which is the
// one transaction of the application.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

// A row of jobs. Crosses the bridge with its field names as keys.
struct JobRecord {
    std::string ID;
    NullString ProjectID;
    std::string JobType;
    std::string State;
    std::string Payload;
    NullString ResultJSON;
    std::int64_t Progress = 0;
    Time CreatedAt;
    NullTime StartedAt;
    NullTime FinishedAt;
    NullString ErrorText;
};

void to_json(nlohmann::json& j, const JobRecord& r);

// A list that the bridge sends as null when it holds no rows.
using JobList = std::optional<std::vector<JobRecord>>;

class Job {
public:
    explicit Job(db::Database& db) : db_(db) {}

    // Stores a new "queued" job with progress 0; payload is stored as its JSON text.
    Status Create(const std::string& id, const std::optional<std::string>& projectID, const std::string& jobType,
                  const nlohmann::json& payload);
    // errors::notFound() when there is no such job.
    Result<JobRecord> GetByID(const std::string& id);
    // Oldest first, in insertion order within one second (first in, first out).
    Result<JobList> ListByStatus(const std::string& status, std::int64_t limit);
    // Newest first, the later insert first within one second.
    Result<JobList> ListAll(std::int64_t limit);
    // The project's queued and running jobs, oldest first.
    Result<std::vector<JobRecord>> ListUnfinishedOfProject(const std::string& projectID);
    // Moves the oldest queued job (the earlier insert within one second) to "running" and
    // returns it; nothing when no job is queued or
    // the job stopped being queued while it was being claimed. Jobs of the types in skip are
    // passed over (their turn comes when nothing holds them back any more).
    Result<std::optional<JobRecord>> ClaimNextQueuedJob(const std::vector<std::string>& skip = {});

    Status UpdateProgress(const std::string& id, std::int64_t progress);
    Status SetCompleted(const std::string& id, const nlohmann::json& result);
    Status SetFailed(const std::string& id, const std::string& errorText);
    Status SetCancelled(const std::string& id);
    // Cancels the job only while it is still "queued"; true when it did. A job the scheduler
    // claimed in the meantime is left to the worker, so it never gets two final states.
    Result<bool> SetCancelledIfQueued(const std::string& id);
    // Jobs a previous process left "running" cannot be running any more: they become "failed".
    Status ResetStaleRunningJobs();
    // The ids of every job of the project, whatever its state.
    Result<std::vector<std::string>> ListIDsOfProject(const std::string& projectID);

    // Records that retryID repeats jobID. False, and nothing changed, when jobID already has a
    // retry: of two callers, exactly one gets true.
    Result<bool> RecordRetry(const std::string& jobID, const std::string& retryID);
    // The job that repeats jobID; nothing when it has none.
    Result<std::optional<std::string>> RetriedAs(const std::string& jobID);
    // Forgets the record, for a retry whose job could not be queued.
    Status ForgetRetry(const std::string& jobID, const std::string& retryID);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
