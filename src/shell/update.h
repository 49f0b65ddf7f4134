#pragma once
// The update check: fetch the published version document and tell whether it is newer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/version.h"

namespace orvane::shell {

// Where the version document lives; ORVANE_UPDATE_URL overrides it (tests, staging).
inline constexpr const char* kUpdateURL = "https://updates.orvane.app/version.json";
inline constexpr long kUpdateTimeoutMs = 3000;

struct VersionInfo {
    std::string Version;
    std::string DownloadURL;
};
void to_json(nlohmann::json& j, const VersionInfo& v);

struct VersionTriple {
    int major = 0, minor = 0, patch = 0;
};
// Reads "%d.%d.%d" the way scanf does: blanks skipped before each number, optional sign,
// stops at the first mismatch; missing numbers are 0, the rest of the text is ignored.
VersionTriple parseVersion(std::string_view text);
bool isNewerVersion(std::string_view candidate, std::string_view current);

// ORVANE_UPDATE_URL when set, else kUpdateURL.
std::string updateURL();

// Fetches and decodes the document; the status code is not examined. Redirects are followed
// to https URLs only (any other redirect fails the check). A transport failure or a body that
// is not an object with text fields rejects.
Result<VersionInfo> fetchVersionInfo(const std::string& url, long timeoutMs = kUpdateTimeoutMs);

// The whole check: the document when its version is newer than kAppVersion, else nothing.
Result<std::optional<VersionInfo>> checkForUpdate();

}  // namespace orvane::shell
