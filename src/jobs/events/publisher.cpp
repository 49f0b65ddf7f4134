#include "jobs/events/publisher.h"

namespace orvane::jobs {

void to_json(nlohmann::json& j, const JobEvent& e) {
    j = nlohmann::json{{"type", e.Type}, {"job_id", e.JobID}};
    if (!e.State.empty()) j["status"] = e.State;
    if (e.Progress != 0) j["progress"] = e.Progress;
    if (!e.Message.empty()) j["message"] = e.Message;
    if (e.CurrentEpoch != 0) j["current_epoch"] = e.CurrentEpoch;
    if (e.TotalEpochs != 0) j["total_epochs"] = e.TotalEpochs;
}

void publish(Publisher* p, const JobEvent& e) {
    if (p) p->Publish(nlohmann::json(e));
}

void FrontendPublisher::Publish(const nlohmann::json& payload) {
    if (emitter_) emitter_->Emit(kJobEventChannel, payload);
}

void FrontendPublisher::PublishLog(const std::string& jobID, const std::string& message) {
    Publish(nlohmann::json(JobEvent{.Type = "job_log", .JobID = jobID, .Message = message}));
}

}  // namespace orvane::jobs
