/*
 * Asks each address for its HTTP status in turn, waiting up to two seconds, and fails on the first
 * 5xx; one that gives no status is passed over.
 */
#include "installer/extract.h"
#include "system/health.h"

namespace orvane::installer {

Status CheckHTTPUnavailableOK(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
        auto status = probeHTTPStatus(address, std::chrono::seconds(2));
        if (!status) continue;
        if (*status >= 500) return failf("healthcheck unhealthy: {} status={}", address, *status);
    }
    return {};
}

}  // namespace orvane::installer
