/*
 * Packs a job's progress and message into an event for Publish, which loads the current publisher
 * on each call.
 */
#include "jobs/job_context.h"

namespace orvane::jobs {

void JobContext::PublishProgress(const std::string& jobID, int progress, const std::string& message) const {
    Publish(
        JobEvent{.Type = "job_progress", .JobID = jobID, .State = "running", .Progress = progress, .Message = message});
}

}  // namespace orvane::jobs
