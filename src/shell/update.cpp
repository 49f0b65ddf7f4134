/*
 * Downloads a small JSON document with curl, takes a version and a download link from it, and
 * offers them only when that version is higher than the running one. checkForUpdate drives the
 * chain: updateURL picks the address, fetchVersionInfo gathers the body through collect and
 * decodes it, and isNewerVersion compares the numbers that parseVersion reads. A failure comes
 * back as an error, while an equal or older version is a success without a value.
 */
#include "shell/update.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/curl_global.h"
#include "core/text.h"

namespace orvane::shell {

void to_json(nlohmann::json& j, const VersionInfo& v) {
    j = nlohmann::json{{"version", v.Version}, {"download_url", v.DownloadURL}};
}

namespace {

// One "%d": blanks, sign, digits. False (and nothing consumed that matters) on a mismatch.
bool scanInt(std::string_view& s, int& out) {
    std::size_t i = 0;
    while (i < s.size() && text::isSpace(s[i])) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t digits = i;
    long long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Growth ends once v reaches INT_MAX, so v cannot overflow, yet the remaining digits are
        // still consumed: "99999999999" stops at 9999999999 and is clamped to 2147483647.
        if (v < INT_MAX) {
            v = v * 10 + (s[i] - '0');
        }
        ++i;
    }
    // A mismatch leaves s and out untouched, so parseVersion keeps its 0 for that part.
    if (i == digits) {
        return false;
    }
    // scanf's overflow is undefined; clamping keeps "99999999999" as "very new".
    v = negative ? -v : v;
    out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    s.remove_prefix(i);
    return true;
}

}  // namespace

// Later parts need a dot right after the previous number: "1.2-rc" gives 1, 2, 0, and "v1.2" gives
// 0, 0, 0.
VersionTriple parseVersion(std::string_view text) {
    VersionTriple t;
    int* parts[] = {&t.major, &t.minor, &t.patch};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (text.empty() || text.front() != '.') {
                break;
            }
            text.remove_prefix(1);
        }
        if (!scanInt(text, *parts[k])) {
            break;
        }
    }
    return t;
}

// Compares numbers, not text, so "1.10.0" is newer than "1.9.3"; equal triples are not newer, so
// "1.2.1-rc" does not replace "1.2.1".
bool isNewerVersion(std::string_view candidate, std::string_view current) {
    VersionTriple c = parseVersion(candidate);
    VersionTriple k = parseVersion(current);
    if (c.major != k.major) {
        return c.major > k.major;
    }
    if (c.minor != k.minor) {
        return c.minor > k.minor;
    }
    return c.patch > k.patch;
}

std::string updateURL() {
    const char* v = std::getenv("ORVANE_UPDATE_URL");
    // A variable set to an empty text counts as unset.
    return v && *v ? std::string(v) : std::string(kUpdateURL);
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // A version document is tiny; refuse to buffer a runaway answer.
    if (body->size() + size * n > 1024 * 1024) {
        // A count short of what curl delivered makes curl_easy_perform fail with a write error, so
        // a body cut off at the limit is never parsed.
        return 0;
    }
    body->append(data, size * n);
    return size * n;
}

}  // namespace

Result<VersionInfo> fetchVersionInfo(const std::string& url, long timeoutMs) {
    curlGlobalInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return fail("update check: cannot create an HTTP client");
    }
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Whoever answers the first request must not be able to send the check to plain HTTP, a
    // file or another protocol curl knows.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        return failf("Get \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    // With exceptions off, bad JSON comes back as a discarded value; an HTML error page is refused
    // here.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        return fail("decode version document: invalid JSON");
    }
    if (!doc.is_object()) {
        return failf("decode version document: expected an object, got {}", doc.type_name());
    }
    VersionInfo info;
    for (auto [key, field] : {std::pair{"version", &info.Version}, std::pair{"download_url", &info.DownloadURL}}) {
        auto it = doc.find(key);
        // An absent or null field stays empty and is no error; an empty version then parses as
        // 0.0.0.
        if (it == doc.end() || it->is_null()) {
            continue;
        }
        if (!it->is_string()) {
            return failf("decode version document: \"{}\" is a {}, expected a text", key, it->type_name());
        }
        *field = it->get<std::string>();
    }
    return info;
}

Result<std::optional<VersionInfo>> checkForUpdate() {
    auto info = fetchVersionInfo(updateURL());
    if (!info) {
        return std::unexpected(info.error());
    }
    if (!isNewerVersion(info->Version, kAppVersion)) {
        return std::optional<VersionInfo>{};
    }
    return std::optional<VersionInfo>{std::move(*info)};
}

}  // namespace orvane::shell
