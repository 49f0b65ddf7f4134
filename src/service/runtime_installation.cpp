/*
 * Installs the private runtime and answers questions about it from two manifests: the one shipped
 * with the AI sources and the one found under the install root. EnsureInstalled goes on to Install
 * unless the installed manifest can be parsed, and Install holds one mutex for its whole run,
 * which WaitForInstallation uses to wait. Progress reaches the caller through a HeldPublisher that
 * is cut off when the run ends.
 */
#include "service/runtime_installation.h"

#include <sys/stat.h>

#include "core/log.h"
#include "system/environment.h"

namespace orvane::service {

// Forwards to the caller's publisher while an installation runs and drops events afterwards, so
// the installer that is kept never points at a publisher that has gone.
class RuntimeInstallation::HeldPublisher : public installer::Publisher {
public:
    explicit HeldPublisher(installer::Publisher* target) : target_(target) {}
    void Publish(const Context& ctx, const installer::Event& event) override {
        // The lock is held while the event is delivered, so detach waits for a delivery in
        // progress. Once detach has returned, the target is not called again.
        std::lock_guard lk(mu_);
        if (target_) target_->Publish(ctx, event);
    }
    void detach() {
        std::lock_guard lk(mu_);
        target_ = nullptr;
    }

private:
    std::mutex mu_;
    installer::Publisher* target_;
};

RuntimeInstallation::RuntimeInstallation(std::string repoAIRoot, std::string installRoot)
    : repoAIRoot_(std::move(repoAIRoot)),
      installRoot_(std::move(installRoot)),
      manifestPath_(joinPath(repoAIRoot_, "installer", "manifest", "runtime.json")),
      installedPath_(joinPath(installRoot_, "runtime_manifest.json")) {}

// Defined here because HeldPublisher is complete only in this file, and unique_ptr needs the
// complete type to delete it.
RuntimeInstallation::~RuntimeInstallation() = default;

// Tells only that the manifest's path exists; whether it can be parsed shows in LoadInstalled.
bool RuntimeInstallation::IsInstalled() const {
    struct stat st {};
    return ::stat(installedPath_.c_str(), &st) == 0;
}

Result<installer::InstalledManifest> RuntimeInstallation::LoadInstalled() const {
    auto text = TRY(installer::ReadWholeFile(installedPath_));
    return installer::ParseInstalledManifest(text);
}

// The installed record wins if it has a port above 0 for the plugin. An unreadable record, an
// absent plugin or a port of 0 falls through to the source manifest.
Result<std::int64_t> RuntimeInstallation::ServicePort(const std::string& plugin) const {
    if (auto rt = LoadInstalled()) {
        if (auto it = rt->Plugins.find(plugin); it != rt->Plugins.end() && it->second.Port > 0) return it->second.Port;
    }
    auto manifest = TRY(installer::LoadManifest(manifestPath_));
    auto it = manifest.Plugins.find(plugin);
    if (it == manifest.Plugins.end() || it->second.Service.Port <= 0)
        return failf("no service port for plugin {} in {}", plugin, manifestPath_);
    return it->second.Service.Port;
}

Status RuntimeInstallation::EnsureInstalled(const Context& ctx, const std::string& torchProfile,
                                            installer::Publisher* publisher) {
    if (IsInstalled()) {
        auto rt = LoadInstalled();
        if (rt) return {};
        // Truncated or corrupt: what it recorded is lost, so the runtime is installed again and
        // the plugins it named are offered for installation again by the engine's start.
        log::out(fmt::format("installed runtime manifest unreadable ({}); installing the runtime again",
                             rt.error().message()));
    }
    return Install(ctx, torchProfile, publisher);
}

Status RuntimeInstallation::Install(const Context& ctx, const std::string& torchProfile,
                                    installer::Publisher* publisher) {
    std::lock_guard lk(mu_);
    auto held = std::make_unique<HeldPublisher>(publisher);
    // The installer is replaced before publisher_, so the old installer goes while the publisher
    // it points to still exists. If New fails, the earlier pair stays as it was.
    installer_ = TRY(installer::Installer::New(manifestPath_, repoAIRoot_, installRoot_, held.get()));
    publisher_ = std::move(held);
    auto result = installer_->Run(ctx, torchProfile, /*baseOnly=*/true);
    // Reached whether Run returned success or an error, so the kept installer no longer reaches
    // the caller's publisher in either case.
    publisher_->detach();
    return result;
}

// Install holds mu_ until it is done, so getting the lock means no run is in progress. It is
// released at once and does not stop a later installation from starting.
void RuntimeInstallation::WaitForInstallation() { std::lock_guard lk(mu_); }

}  // namespace orvane::service
