#pragma once
// Unpacking of the runtime bundles and the install-time probe of the services.

#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::installer {

// ".zip" or ".tar.gz" by the exact end of the name; anything else is
// "unsupported archive format: PATH". Every entry must land in dest or below it; one that would
// not stops the extraction ("zip path traversal: NAME" / "tar path traversal: NAME"). Links,
// devices and other special entries are left out. Files already written stay on failure.
Status ExtractArchive(const std::string& archivePath, const std::string& dest);

// Fails only for an address that answers with a status of 500 or more
// ("healthcheck unhealthy: ADDRESS status=CODE"); one that cannot be reached within 2 seconds
// passes, since at install time the services are normally not running.
Status CheckHTTPUnavailableOK(const std::vector<std::string>& addresses);

}  // namespace orvane::installer
