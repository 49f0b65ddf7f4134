#pragma once
// The desktop's secret service (libsecret), when this session has one. The library is loaded at
// run time: a machine without it, or a session without a secret service (a build server, a bare
// window manager), keeps keys in the fallback file instead.

#include <optional>
#include <string>

#include "core/error.h"

namespace orvane::service {

// A keyring that holds one secret per data folder and service. Every data folder of this user
// shares the one keyring, so a secret is found by both names.
class Keyring {
public:
    virtual ~Keyring() = default;
    // Fails with the keyring's own reason (locked, the unlock prompt dismissed) when it refuses.
    virtual Status store(const std::string& folder, const std::string& service, const std::string& label,
                         const std::string& secret) = 0;
    // Nothing when no secret is stored under the names; an error when the keyring cannot say.
    virtual Result<std::optional<std::string>> lookup(const std::string& folder, const std::string& service) = 0;
    // Succeeds when nothing was stored; fails with the keyring's reason when it refuses.
    virtual Status clear(const std::string& folder, const std::string& service) = 0;
};

class SecretService : public Keyring {
public:
    // Nothing when the library is missing, there is no session bus, no secret service answers,
    // or ORVANE_NO_SECRET_SERVICE is set. Decided once per process.
    static SecretService* get();

    // Under the attributes folder=<folder> and service=<service> of this application's schema.
    Status store(const std::string& folder, const std::string& service, const std::string& label,
                 const std::string& secret) override;
    Result<std::optional<std::string>> lookup(const std::string& folder, const std::string& service) override;
    Status clear(const std::string& folder, const std::string& service) override;

    struct Api;

private:
    explicit SecretService(Api* api) : api_(api) {}
    Api* api_;
};

}  // namespace orvane::service
