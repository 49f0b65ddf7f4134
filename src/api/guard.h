#pragma once
// Who may use the speech API: every request names a host of this server (a page that rebinds a
// name of its own to this machine's address sends its own name), comes from no browser page or
// from a page the user allowed, and carries the key. One pure decision, table-tested.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::api {

struct GuardPolicy {
    std::string key;
    int port = 0;
    std::string bind;                         // the listening address
    std::vector<std::string> allowedHosts;    // lower case; "name" or "name:port"
    std::vector<std::string> allowedOrigins;  // lower case, no trailing slash
};

struct GuardRequest {
    std::string_view host;           // the Host header ("" when absent)
    std::string_view origin;         // the Origin header ("" when absent)
    std::string_view authorization;  // the Authorization header
};

struct GuardVerdict {
    int status = 0;  // 0: let through; else 401 or 403
    std::string message;
    std::string code;

    bool allowed() const { return status == 0; }
};

GuardVerdict guard(const GuardRequest& req, const GuardPolicy& policy);

// Equal texts, in a time that does not depend on where they first differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace orvane::api
