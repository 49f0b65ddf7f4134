#pragma once
// What a running AI service says about itself in its health answer: the models it holds, on
// which device and in which precision, and how far a download or load has come. The engine's
// probes look only at the status; the plugins view shows this body.

#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "service/ai_engine.h"

namespace orvane::service {

// The health body of the plugin's service as a JSON object, with the HTTP status added as
// "http_status". Fails when the runtime names no such plugin, the service does not answer within
// a few seconds or the body is not a JSON object.
Result<nlohmann::json> ServiceHealth(const Context& ctx, const AIEngine& engine, const std::string& name);

}  // namespace orvane::service
