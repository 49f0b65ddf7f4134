#include "system/health.h"

#include <mutex>

#include <curl/curl.h>

namespace orvane {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stops the transfer at the first body byte: the headers are in by then.
size_t dropBody(char*, size_t, size_t, void*) { return 0; }
size_t ignoreHeader(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

Result<long> probeHTTPStatus(const std::string& url, std::chrono::milliseconds limit) {
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl: cannot create a handle");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // The services listen on loopback; a proxy from the user's environment must not be asked.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ignoreHeader);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if ((rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status > 0) return status;
    return failf("Get \"{}\": {}", url, curl_easy_strerror(rc));
}

bool CheckHTTPHealth(const std::string& url) {
    auto status = probeHTTPStatus(url, std::chrono::seconds(5));
    return status && *status < 500;
}

}  // namespace orvane
