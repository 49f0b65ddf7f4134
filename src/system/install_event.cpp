/*
 * Turns installer events into JSON; nlohmann::json(event) finds to_json by argument-dependent
 * lookup.
 */
#include "system/install_event.h"

namespace orvane::installer {

void to_json(nlohmann::json& j, const Event& e) {
    // Discards whatever j held, so no stale logLine survives.
    j = nlohmann::json::object();
    j["step"] = e.Step;
    j["status"] = e.State;
    j["progress"] = e.Progress;
    j["message"] = e.Message;
    if (!e.LogLine.empty()) j["logLine"] = e.LogLine;
}

}  // namespace orvane::installer
