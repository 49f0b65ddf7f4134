/*
 * Turns job events into JSON and passes them on, to the front-end's emitter or through a fanout to
 * one downstream publisher and then the listeners in order of their handles.
 */
#include "jobs/events/publisher.h"

namespace orvane::jobs {

void to_json(nlohmann::json& j, const JobEvent& e) {
    j = nlohmann::json{{"type", e.Type}, {"job_id", e.JobID}};
    // The state travels under the key "status"; type and job_id are written even when empty.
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

void JobEventFanout::SetDownstream(Publisher* p) {
    std::unique_lock lk(mu_);
    downstream_ = p;
}

int JobEventFanout::Subscribe(Listener listener) {
    std::unique_lock lk(mu_);
    listeners_[next_] = std::move(listener);
    return next_++;
}

void JobEventFanout::Unsubscribe(int handle) {
    std::unique_lock lk(mu_);
    listeners_.erase(handle);
}

// The shared lock is held while listeners run, which is what makes Unsubscribe wait for them. A
// listener must therefore not call Subscribe, Unsubscribe or SetDownstream.
void JobEventFanout::Publish(const nlohmann::json& payload) {
    std::shared_lock lk(mu_);
    if (downstream_) downstream_->Publish(payload);
    for (const auto& [handle, listener] : listeners_) listener(payload);
}

}  // namespace orvane::jobs
