#include "system/health.h"

#include <string_view>

#include <curl/curl.h>

#include "core/curl_global.h"

namespace orvane {
namespace {

// The blank line that ends a header block. After a final (not 1xx) status line the status is
// known, so the transfer stops there: a body that is slow or never comes must not count.
size_t stopAfterHeaders(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    if (line != "\r\n" && line != "\n") return size * n;
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(user), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 ? 0 : size * n;
}
size_t dropBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

Result<long> probeHTTPStatus(const std::string& url, std::chrono::milliseconds limit) {
    curlGlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl: cannot create a handle");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // The services listen on loopback; a proxy from the user's environment must not be asked.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, stopAfterHeaders);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, curl);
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
