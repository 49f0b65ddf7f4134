/*
 * A once flag makes concurrent first callers wait until setup has finished.
 */
#include "core/curl_global.h"

#include <mutex>

#include <curl/curl.h>

namespace orvane {

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace orvane
