#pragma once
// The private runtime on disk: whether it is installed, its installation (one at a time) and what
// the installed runtime records (its install root, and each plugin's interpreter, entry and port).

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "installer/installer.h"
#include "installer/manifest.h"

namespace orvane::service {

class RuntimeInstallation {
public:
    // repoAIRoot: the AI sources with the runtime manifest; installRoot: where the runtime goes.
    // Nothing is read from disk.
    RuntimeInstallation(std::string repoAIRoot, std::string installRoot);
    ~RuntimeInstallation();
    RuntimeInstallation(const RuntimeInstallation&) = delete;
    RuntimeInstallation& operator=(const RuntimeInstallation&) = delete;

    // Installs the runtime unless an installed one can be read.
    Status EnsureInstalled(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher);
    // The base installation; one at a time.
    Status Install(const Context& ctx, const std::string& torchProfile, installer::Publisher* publisher);
    bool IsInstalled() const;
    Result<installer::InstalledManifest> LoadInstalled() const;
    // The port a plugin's service listens on: the installed runtime's record, or before an
    // installation the manifest that the installation will record. The manifest is the one
    // place a port is written down.
    Result<std::int64_t> ServicePort(const std::string& plugin) const;
    // Returns once no installation is in progress (shutdown).
    void WaitForInstallation();

private:
    std::string repoAIRoot_;
    std::string installRoot_;
    std::string manifestPath_;
    std::string installedPath_;

    // The installer of the last installation is kept with the publisher it reports to (the
    // installer does not own it).
    std::mutex mu_;
    class HeldPublisher;
    std::unique_ptr<HeldPublisher> publisher_;
    std::unique_ptr<installer::Installer> installer_;
};

}  // namespace orvane::service
