#pragma once
// Job events towards the front-end: the event record, the publisher abstraction and the
// publisher that carries every event on the "job_event" channel.

#include <string>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "repository/job_log_repository.h"

namespace orvane::jobs {

inline constexpr const char* kJobEventChannel = "job_event";

struct JobEvent {
    std::string Type{};
    std::string JobID{};
    std::string State{};
    int Progress = 0;
    std::string Message{};
    int CurrentEpoch = 0;
    int TotalEpochs = 0;
};

// Empty texts and zero numbers are left out, so a reader treats a missing key as "no change".
void to_json(nlohmann::json& j, const JobEvent& e);

class Publisher {
public:
    virtual ~Publisher() = default;
    // Never fails and never waits for the receiver.
    virtual void Publish(const nlohmann::json& payload) = 0;
};

// Publishes to the publisher when there is one.
void publish(Publisher* p, const JobEvent& e);

// Emits each payload on "job_event" through the shell's emitter; does nothing without one. It
// also receives the job-log repository's lines and turns them into "job_log" events.
class FrontendPublisher : public Publisher, public repository::JobLogPublisher {
public:
    explicit FrontendPublisher(EventEmitter* emitter) : emitter_(emitter) {}
    void Publish(const nlohmann::json& payload) override;
    void PublishLog(const std::string& jobID, const std::string& message) override;

private:
    EventEmitter* emitter_;
};

}  // namespace orvane::jobs
