#pragma once
// libcurl's process-wide setup, done once for every client in the process.

namespace orvane {

// Runs curl_global_init the first time it is called, from whichever thread; later calls return
// at once. Every code path that creates a curl handle calls it first.
void curlGlobalInit();

}  // namespace orvane
