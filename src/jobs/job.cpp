#include "jobs/job.h"

namespace orvane::jobs {

Result<Job> FromRecord(const repository::JobRecord& record) {
    Job job;
    if (!record.Payload.empty()) {
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(record.Payload);
        } catch (const nlohmann::json::exception& e) {
            return failf("unmarshal job payload: {}", e.what());
        }
        // Handlers index the payload by key; anything but an object (null included) would leave
        // them reading a payload that was never written by this application.
        if (!parsed.is_object())
            return failf("unmarshal job payload: cannot decode JSON {} into an object", parsed.type_name());
        job.Payload = std::move(parsed);
    }
    job.ID = record.ID;
    if (record.ProjectID.Valid) job.ProjectID = record.ProjectID.String;
    job.Type = record.JobType;
    return job;
}

}  // namespace orvane::jobs
