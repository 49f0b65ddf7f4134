#pragma once
// Installer progress reports and their receivers. They live below the installer so that the
// front-end publisher can sit beside the process manager without the system layer depending on
// the installer.

#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace orvane::installer {

struct Event {
    std::string Step;
    std::string State;  // "running", "completed", "failed" or "log"
    int Progress = 0;   // 0..100
    std::string Message;
    std::string LogLine;
    bool operator==(const Event&) const = default;
};

// {"step","status","progress","message"} always, "logLine" only when not empty.
void to_json(nlohmann::json& j, const Event& e);

// Receives every event of a run. Called from the run's thread and from output readers, so an
// implementation must accept calls from any thread.
class Publisher {
public:
    virtual ~Publisher() = default;
    virtual void Publish(const Context& ctx, const Event& event) = 0;
};

class NoopPublisher : public Publisher {
public:
    void Publish(const Context&, const Event&) override {}
};

}  // namespace orvane::installer
