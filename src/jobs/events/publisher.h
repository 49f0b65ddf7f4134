#pragma once
// Job events towards the front-end: the event record, the publisher abstraction and the
// publisher that carries every event on the "job_event" channel.

#include <functional>
#include <map>
#include <shared_mutex>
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

// Hands every job event to the front-end's publisher (once attached) and to the parts of the
// back-end that act when a job ends, such as the script service placing a finished line.
// Listeners run on the thread that publishes (the worker's) and must be quick.
class JobEventFanout : public Publisher {
public:
    using Listener = std::function<void(const nlohmann::json& payload)>;

    void SetDownstream(Publisher* p);
    // Returns a handle for Unsubscribe.
    int Subscribe(Listener listener);
    // Returns once no call of that listener is running.
    void Unsubscribe(int handle);
    void Publish(const nlohmann::json& payload) override;

private:
    std::shared_mutex mu_;
    Publisher* downstream_ = nullptr;
    std::map<int, Listener> listeners_;
    int next_ = 1;
};

}  // namespace orvane::jobs
