#pragma once
// The desktop's secret service (libsecret), when this session has one. The library is loaded at
// run time: a machine without it, or a session without a secret service (a build server, a bare
// window manager), keeps keys in the fallback file instead.

#include <optional>
#include <string>

namespace orvane::service {

class SecretService {
public:
    // Nothing when the library is missing, there is no session bus, no secret service answers,
    // or ORVANE_NO_SECRET_SERVICE is set. Decided once per process.
    static SecretService* get();

    // Under the attribute service=<service> of this application's schema.
    bool store(const std::string& service, const std::string& secret);
    std::optional<std::string> lookup(const std::string& service);
    bool clear(const std::string& service);

    struct Api;

private:
    explicit SecretService(Api* api) : api_(api) {}
    Api* api_;
};

}  // namespace orvane::service
