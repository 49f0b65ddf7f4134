#pragma once
// HTTP probes of the local AI services.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace orvane {

// One GET with a limit on the whole exchange. The body is never read: the status line is all
// that matters, and a service that streams a long body must not hold the caller. Returns the
// status code, or the transport error (refused, timed out, malformed address).
Result<long> probeHTTPStatus(const std::string& url, std::chrono::milliseconds limit);

// True when the URL answers within 5 seconds with a status below 500.
bool CheckHTTPHealth(const std::string& url);

}  // namespace orvane
