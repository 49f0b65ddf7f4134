#pragma once
// The settings of the speech API that other programs call, their checks, and its key. The key is
// made here, from the system's random source, and kept where the remote servers' keys are kept:
// never in the settings table.

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "service/remote_settings.h"

namespace orvane::service {

inline constexpr const char* kAPIEnabled = "api_enabled";                 // "0" (default) or "1"
inline constexpr const char* kAPIPort = "api_port";                       // 1..65535
inline constexpr const char* kAPIBind = "api_bind";                       // "127.0.0.1" or "0.0.0.0"
inline constexpr const char* kAPIAllowedOrigins = "api_allowed_origins";  // browser origins
inline constexpr const char* kAPIAllowedHosts = "api_allowed_hosts";      // Host names besides this machine's
inline constexpr const char* kAPIKeepOutputs = "api_keep_outputs";        // "1" (default) or "0"
inline constexpr const char* kAPIProject = "api_project";                 // the project outputs go to
inline constexpr int kAPIDefaultPort = 12806;
inline constexpr const char* kAPIDefaultBind = "127.0.0.1";
inline constexpr const char* kAPIDefaultProject = "API";

// The API settings as the listener reads them; unset or damaged values give the defaults.
struct APIConfig {
    bool enabled = false;
    int port = kAPIDefaultPort;
    std::string bind = kAPIDefaultBind;
    std::vector<std::string> allowedOrigins;  // lower case, without a trailing slash
    std::vector<std::string> allowedHosts;    // lower case, with or without a port
    bool keepOutputs = true;
    std::string project = kAPIDefaultProject;
};
APIConfig readAPIConfig(repository::Settings& settings);

// True for the keys above.
bool isAPISetting(const std::string& key);
// Refuses a bad value of an API setting; other keys pass.
Status validateAPISetting(const std::string& key, const std::string& value);
// A list setting's entries: separated by blanks or commas, empty ones dropped.
std::vector<std::string> splitList(const std::string& value);

// The API's key, in the keyring or the key file beside the remote servers' keys.
class APIKey {
public:
    explicit APIKey(RemoteKeyStore& store) : store_(store) {}
    // The key; the first call makes and stores one.
    Result<std::string> Get();
    // A new key; the old one stops working at once.
    Result<std::string> Renew();

private:
    RemoteKeyStore& store_;
    // Every request is checked against it: read from the store once.
    std::mutex mu_;
    std::string cached_;
};

}  // namespace orvane::service
