#pragma once
// The lines each job reports, in the order they were written. Every stored line is also handed
// to the publisher, which the job pipeline installs once the window exists.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/database.h"

namespace orvane::repository {

struct JobLogRecord {
    std::int64_t ID = 0;
    std::string JobID;
    std::string Message;
    Time CreatedAt;
};

void to_json(nlohmann::json& j, const JobLogRecord& r);

using JobLogList = std::optional<std::vector<JobLogRecord>>;

// The end of a job's log.
struct JobLogTail {
    std::vector<JobLogRecord> lines;  // oldest first
    std::int64_t earlier = 0;         // lines of the job before the first of these
};

// Where stored log lines go. The job event publisher implements it; this layer does not know the
// event format.
class JobLogPublisher {
public:
    virtual ~JobLogPublisher() = default;
    virtual void PublishLog(const std::string& jobID, const std::string& message) = 0;
};

class JobLog {
public:
    explicit JobLog(db::Database& db) : db_(db) {}

    // Stores the line, then publishes it. A line that was not stored is not published.
    Status Append(const std::string& jobID, const std::string& message);
    // The first lines of the job, oldest first; nothing when it has none.
    Result<JobLogList> List(const std::string& jobID, std::int64_t limit);
    // The last limit lines of the job, oldest first, and how many came before them.
    Result<JobLogTail> ListNewest(const std::string& jobID, std::int64_t limit);
    // The first line of the job that starts with prefix; nothing when none does.
    Result<std::optional<std::string>> FirstStartingWith(const std::string& jobID, const std::string& prefix);
    void SetPublisher(JobLogPublisher* publisher) { publisher_.store(publisher); }

private:
    db::Database& db_;
    std::atomic<JobLogPublisher*> publisher_{nullptr};
};

}  // namespace orvane::repository
