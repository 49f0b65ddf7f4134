#pragma once
// One installation run: the runtime manifest turned into an installed runtime, step by step,
// with progress events for the front-end.

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "installer/commands.h"
#include "installer/extract.h"
#include "installer/manifest.h"
#include "system/install_event.h"

namespace orvane::installer {

class Installer {
public:
    // Loads the manifest first; its error comes back unchanged and no installer is made. A null
    // publisher drops every event. The publisher is not owned and must outlive the installer.
    static Result<std::unique_ptr<Installer>> New(const std::string& manifestPath, const std::string& repoAIRoot,
                                                  const std::string& installRoot, Publisher* publisher);

    const RuntimeManifest& Manifest() const { return manifest_; }
    const std::string& InstallRoot() const { return installRoot_; }

    // The base installation: "base_install_steps", followed by "plugin_install_steps" unless
    // baseOnly, for every plugin.
    Status Run(const Context& ctx, const std::string& torchProfile, bool baseOnly);
    // One plugin's venv, requirements and services over an installed base runtime.
    Status RunPlugin(const Context& ctx, const std::string& torchProfile, const std::string& pluginName);

    // Resolves every folder and bundle path of a run; touches nothing on disk.
    Result<InstallerState> buildState(const std::string& torchProfile) const;
    // Merges this run's venvs into install root / "runtime_manifest.json".
    Status writeInstalledRuntimeManifest(const InstallerState& state) const;

    void publish(const Context& ctx, const Event& event) { publisher_->Publish(ctx, event); }

private:
    using Step = Status (Installer::*)(const Context&, InstallerState&);
    struct NamedStep {
        const char* name;
        Step fn;
    };

    Installer() = default;
    Status runSteps(const Context& ctx, InstallerState& state, const std::vector<std::string>& names,
                    const std::vector<NamedStep>& table, const char* unknownFormat);
    std::vector<std::string> selectedPlugins(const InstallerState& state) const;
    void running(const Context& ctx, const std::string& step, int progress, std::string message);
    void logLine(const Context& ctx, const std::string& step, int progress, std::string line);

    Status stepDetectPlatform(const Context& ctx, InstallerState& state);
    Status stepPrepareDirectories(const Context& ctx, InstallerState& state);
    Status stepInstallPython(const Context& ctx, InstallerState& state);
    Status stepCreateVenv(const Context& ctx, InstallerState& state);
    Status stepUpgradePip(const Context& ctx, InstallerState& state);
    Status stepInstallRequirements(const Context& ctx, InstallerState& state);
    Status stepInstallFFmpeg(const Context& ctx, InstallerState& state);
    Status stepInstallSox(const Context& ctx, InstallerState& state);
    Status stepInstallServices(const Context& ctx, InstallerState& state);
    Status stepWriteRuntimeManifest(const Context& ctx, InstallerState& state);
    Status stepCleanupVenvs(const Context& ctx, InstallerState& state);
    Status stepHealthcheck(const Context& ctx, InstallerState& state);

    static const std::vector<NamedStep>& baseSteps();
    static const std::vector<NamedStep>& pluginSteps();

    std::string manifestPath_;
    std::string repoAIRoot_;
    std::string installRoot_;
    NoopPublisher noop_;
    Publisher* publisher_ = &noop_;
    RuntimeManifest manifest_;
};

}  // namespace orvane::installer
