/*
 * Turns a loaded runtime manifest into an installed Python runtime with a virtual environment for
 * each selected plugin. A run first resolves its paths into an InstallerState, then takes the step
 * names from the manifest in order, looks each one up in a table of member functions and calls it
 * with that state. The interpreter and the venvs travel between steps in the state: install_python
 * sets what create_venv needs, and create_venv fills what the pip steps and the written record
 * read, so the manifest has to list them in that order. The first failing step ends the run, and
 * nothing here undoes what earlier steps did on disk.
 */
#include "installer/installer.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "system/environment.h"
#include "system/files.h"

namespace orvane::installer {
namespace fs = std::filesystem;

Result<std::unique_ptr<Installer>> Installer::New(const std::string& manifestPath, const std::string& repoAIRoot,
                                                  const std::string& installRoot, Publisher* publisher) {
    auto manifest = TRY(LoadManifest(manifestPath));
    // The constructor is private, so std::make_unique cannot reach it. The heap object also keeps
    // its address, which matters because publisher_ points at the member noop_ by default; a
    // copied or moved Installer would still point into the old one.
    std::unique_ptr<Installer> in(new Installer());
    in->manifestPath_ = manifestPath;
    in->repoAIRoot_ = repoAIRoot;
    in->installRoot_ = installRoot;
    if (publisher) in->publisher_ = publisher;
    in->manifest_ = std::move(manifest);
    return in;
}

Result<InstallerState> Installer::buildState(const std::string& torchProfile) const {
    // An empty profile means "cpu". The comparison is exact, so "GPU" is refused. Later steps rely
    // on this check and treat whatever is not "cpu" as "gpu".
    std::string profile = torchProfile.empty() ? "cpu" : torchProfile;
    if (profile != "cpu" && profile != "gpu") return failf("invalid torch profile: {}", profile);
    auto platform = manifest_.Platforms.find(kPlatformKey);
    if (platform == manifest_.Platforms.end()) return failf("unsupported platform: {}", kPlatformKey);
    auto bundles = manifest_.PythonBundles.find("3.11");
    if (bundles == manifest_.PythonBundles.end()) return fail("python bundle 3.11 not defined");
    auto python = bundles->second.find(kPlatformKey);
    // A bundle listed with an empty name counts as missing; otherwise the joined path below would
    // name no archive and the run would fail only at extraction.
    if (python == bundles->second.end() || python->second.empty()) {
        return failf("python bundle missing for platform {}", kPlatformKey);
    }

    InstallerState s;
    s.PlatformKey = kPlatformKey;
    s.TorchProfile = profile;
    s.BundlesRoot = joinPath(repoAIRoot_, "runtime", "bundles");
    s.RequirementsRoot = joinPath(repoAIRoot_, "runtime");
    s.ServicesRoot = joinPath(repoAIRoot_, "services");
    // Bundles are read from the repository side and unpacked on the install side: with repoAIRoot_
    // "/ai", installRoot_ "/opt/rt" and a bundle "py.zip", "/ai/runtime/bundles/py.zip" goes into
    // "/opt/rt/python311".
    s.Python311BundlePath = joinPath(s.BundlesRoot, python->second);
    s.Python311Dir = joinPath(installRoot_, "python311");
    s.FFmpegBundlePath = joinPath(s.BundlesRoot, platform->second.FFmpegBundle);
    s.SoxBundlePath = joinPath(s.BundlesRoot, platform->second.SoxBundle);
    s.FFmpegDir = joinPath(installRoot_, "ffmpeg");
    s.SoxDir = joinPath(installRoot_, "sox");
    s.LogsDir = joinPath(installRoot_, "logs");
    s.RuntimeVersion = manifest_.RuntimeVersion;
    return s;
}

Status Installer::writeInstalledRuntimeManifest(const InstallerState& state) const {
    // A base run and plugin runs may finish at the same time; each reads, merges and rewrites the
    // file, so one at a time, and through a temporary file so that a crash leaves the old file.
    static std::mutex manifestMu;
    // The mutex is static, so it also serialises different Installer objects in this process. It
    // does not hold back another process writing the same file.
    std::lock_guard lk(manifestMu);
    std::string path = joinPath(installRoot_, "runtime_manifest.json");
    // This fresh header is used only when no earlier file can be read and parsed. Otherwise the
    // whole record is replaced, so the file keeps the torch profile of the run that first wrote
    // it, even if this run uses another one.
    InstalledManifest record{state.RuntimeVersion, state.PlatformKey, state.TorchProfile, installRoot_, {}};
    // An earlier run's header and entries win; anything unreadable is replaced by a fresh one.
    if (auto text = ReadWholeFile(path)) {
        if (auto parsed = ParseInstalledManifest(*text)) record = std::move(*parsed);
    }
    // Only plugins that got a venv in this run are written, and they overwrite their earlier
    // entry. Entries of other plugins stay, including those the manifest no longer lists, because
    // nothing is erased here.
    for (const auto& [name, plugin] : manifest_.Plugins) {
        auto venv = state.Venvs.find(name);
        if (venv == state.Venvs.end()) continue;
        record.Plugins[name] = RuntimePlugin{venv->second.Python, plugin.Service.Entry, plugin.Service.Port};
    }
    auto text = FormatInstalledManifest(record);
    if (!text) return failWrap(text.error(), "marshal installed runtime manifest");
    if (auto s = files::writeFileAtomic(path, *text, 0644); !s)
        return failWrap(s.error(), "write installed runtime manifest");
    return {};
}

// A lookup table, not a schedule: the order of execution comes from the manifest. The strings must
// equal the manifest's step names exactly. Run also resolves the plugin step names here, so a step
// meant for both kinds of run has to be in both tables.
const std::vector<Installer::NamedStep>& Installer::baseSteps() {
    static const std::vector<NamedStep> steps = {
        {"detect_platform", &Installer::stepDetectPlatform},
        {"prepare_directories", &Installer::stepPrepareDirectories},
        {"install_python", &Installer::stepInstallPython},
        {"create_venv", &Installer::stepCreateVenv},
        {"upgrade_pip", &Installer::stepUpgradePip},
        {"install_requirements", &Installer::stepInstallRequirements},
        {"install_ffmpeg", &Installer::stepInstallFFmpeg},
        {"install_sox", &Installer::stepInstallSox},
        {"install_services", &Installer::stepInstallServices},
        {"write_runtime_manifest", &Installer::stepWriteRuntimeManifest},
        {"cleanup_venvs", &Installer::stepCleanupVenvs},
        {"healthcheck", &Installer::stepHealthcheck},
    };
    return steps;
}

// The subset that RunPlugin may use. A manifest that lists, say, "install_python" among its plugin
// steps works in Run but ends RunPlugin with "unknown plugin step: install_python".
const std::vector<Installer::NamedStep>& Installer::pluginSteps() {
    static const std::vector<NamedStep> steps = {
        {"create_venv", &Installer::stepCreateVenv},
        {"upgrade_pip", &Installer::stepUpgradePip},
        {"install_requirements", &Installer::stepInstallRequirements},
        {"install_services", &Installer::stepInstallServices},
        {"write_runtime_manifest", &Installer::stepWriteRuntimeManifest},
        {"cleanup_venvs", &Installer::stepCleanupVenvs},
    };
    return steps;
}

Status Installer::Run(const Context& ctx, const std::string& torchProfile, bool baseOnly) {
    auto state = TRY(buildState(torchProfile));
    // Copied because the plugin steps may be appended. Duplicates are not removed, so a name
    // present in both lists runs twice. TargetPlugin stays empty here, which makes the steps cover
    // every plugin.
    std::vector<std::string> names = manifest_.BaseInstallSteps;
    if (!baseOnly) names.insert(names.end(), manifest_.PluginInstallSteps.begin(), manifest_.PluginInstallSteps.end());
    return runSteps(ctx, state, names, baseSteps(), "unknown install step: {}");
}

Status Installer::RunPlugin(const Context& ctx, const std::string& torchProfile, const std::string& pluginName) {
    auto state = TRY(buildState(torchProfile));
    // Plugin runs reuse the interpreter of an earlier base run; without one, create_venv says so.
    if (auto python = FindPythonBinary(state.Python311Dir)) state.Python311Bin = *python;
    // Narrows selectedPlugins and the pip upgrade to this one name. Without the check below, an
    // unknown name would select nothing and the steps would succeed without installing a plugin.
    state.TargetPlugin = pluginName;
    if (!manifest_.Plugins.contains(pluginName)) return failf("plugin not found: {}", pluginName);
    return runSteps(ctx, state, manifest_.PluginInstallSteps, pluginSteps(), "unknown plugin step: {}");
}

Status Installer::runSteps(const Context& ctx, InstallerState& state, const std::vector<std::string>& names,
                           const std::vector<NamedStep>& table, const char* unknownFormat) {
    // An empty list succeeds at once and never reaches the division by n.
    const int n = static_cast<int>(names.size());
    for (int k = 1; k <= n; ++k) {
        const std::string& name = names[static_cast<size_t>(k - 1)];
        auto step = std::find_if(table.begin(), table.end(), [&](const NamedStep& s) { return name == s.name; });
        // Names are resolved one at a time, so an unknown name is noticed only when its turn
        // comes, after the steps before it have already run.
        if (step == table.end()) return fail(fmt::format(fmt::runtime(unknownFormat), name));
        // Counts the current step as done, so the last one gives exactly 100. With 12 steps the
        // first gives 100 / 12 = 8 and the seventh 700 / 12 = 58. Events that a step publishes
        // itself carry its own numbers instead.
        int progress = (100 * k) / n;
        publish(ctx, {name, "running", progress, "", ""});
        // The step may change the state, which is passed by reference to all later ones. A failure
        // is published before it is returned, with the bare message in the event and the step name
        // added only to the returned error.
        if (auto s = (this->*(step->fn))(ctx, state); !s) {
            publish(ctx, {name, "failed", progress, s.error().message(), ""});
            return failWrap(s.error(), name);
        }
        publish(ctx, {name, "completed", progress, "✔ done", ""});
    }
    return {};
}

// An empty TargetPlugin selects all plugins. Names come out in the map's ascending order, so
// repeated calls in a run agree on the order.
std::vector<std::string> Installer::selectedPlugins(const InstallerState& state) const {
    std::vector<std::string> out;
    for (const auto& [name, plugin] : manifest_.Plugins) {
        if (state.TargetPlugin.empty() || state.TargetPlugin == name) out.push_back(name);
    }
    return out;
}

// The text goes into the fourth event field, whereas logLine leaves that one empty and uses the
// fifth.
void Installer::running(const Context& ctx, const std::string& step, int progress, std::string message) {
    publish(ctx, {step, "running", progress, std::move(message), ""});
}

void Installer::logLine(const Context& ctx, const std::string& step, int progress, std::string line) {
    publish(ctx, {step, "log", progress, "", std::move(line)});
}

// Only reports. The key was already fixed from kPlatformKey and checked against the manifest in
// buildState, before the first step.
Status Installer::stepDetectPlatform(const Context& ctx, InstallerState& state) {
    running(ctx, "detect_platform", 0, "Detecting system platform");
    logLine(ctx, "detect_platform", 0, "platform=" + state.PlatformKey);
    return {};
}

Status Installer::stepPrepareDirectories(const Context& ctx, InstallerState& state) {
    running(ctx, "prepare_directories", 5, "Preparing runtime directories");
    for (const auto& dir : {installRoot_, state.Python311Dir, state.FFmpegDir, state.LogsDir}) {
        // makeDirs already reads "mkdir DIR: reason".
        TRY(makeDirs(dir));
        logLine(ctx, "prepare_directories", 5, "created " + dir);
    }
    return {};
}

Status Installer::stepInstallPython(const Context& ctx, InstallerState& state) {
    running(ctx, "install_python", 10, "Installing Python runtime");
    if (auto s = ExtractArchive(state.Python311BundlePath, state.Python311Dir); !s) {
        return failWrap(s.error(), "extract python311 bundle");
    }
    // The interpreter is searched for after unpacking because its place depends on the bundle. In
    // a base run this is the only place that sets Python311Bin, so create_venv fails for any
    // selected plugin if this step has not run before it.
    auto python = TRY(FindPythonBinary(state.Python311Dir));
    state.Python311Bin = python;
    logLine(ctx, "install_python", 10, "python311=" + state.Python311Bin);
    return {};
}

Status Installer::stepCreateVenv(const Context& ctx, InstallerState& state) {
    for (const auto& name : selectedPlugins(state)) {
        const auto& plugin = manifest_.Plugins.at(name);
        std::string venvDir = joinPath(installRoot_, plugin.VenvPath);
        // Both checks come before CreateVenv, so a plugin that cannot be served gets no venv.
        // Venvs of plugins handled earlier in the loop stay on disk.
        if (plugin.Python != "3.11") return failf("unsupported python version for {}: {}", name, plugin.Python);
        if (state.Python311Bin.empty()) return failf("python binary not set for {}", name);
        running(ctx, "create_venv", 15, "Creating Python environment " + name);
        TRY(CreateVenv(ctx, state.Python311Bin, venvDir));
        auto found = TRY(FindVenvPythonPip(venvDir));
        // The entry is made only once the python and pip of the venv are found. Later steps look
        // plugins up here by name, and a missing entry makes install_requirements fail but leaves
        // the plugin out of the written record.
        state.Venvs[name] = VenvRuntimeState{found.first, found.second, venvDir};
        logLine(ctx, "create_venv", 15, name + " python=" + found.first);
    }
    return {};
}

Status Installer::stepUpgradePip(const Context& ctx, InstallerState& state) {
    // Turning the upgrade off also skips the pinned version below.
    if (!manifest_.Pip.Upgrade) return {};
    // Goes over the venvs made in this run rather than the plugins of the manifest, so it does
    // nothing if create_venv has not run.
    for (const auto& [name, venv] : state.Venvs) {
        if (!state.TargetPlugin.empty() && state.TargetPlugin != name) continue;
        if (venv.Pip.empty()) continue;
        running(ctx, "upgrade_pip", 21, "Upgrading pip (" + name + ")");
        if (auto s = RunPip(ctx, venv.Pip, *this, "upgrade_pip", 21, manifest_.Pip, {"install", "--upgrade", "pip"});
            !s) {
            return s;
        }
        // The pin is installed after the general upgrade, so the pinned version is the one that
        // remains. An empty version keeps whatever the upgrade brought.
        if (!manifest_.Pip.Version.empty()) {
            if (auto s = RunPip(ctx, venv.Pip, *this, "upgrade_pip", 21, manifest_.Pip,
                                {"install", "pip==" + manifest_.Pip.Version});
                !s) {
                return s;
            }
        }
    }
    return {};
}

Status Installer::stepInstallRequirements(const Context& ctx, InstallerState& state) {
    auto plugins = selectedPlugins(state);
    const int n = static_cast<int>(plugins.size());
    for (int c = 0; c < n; ++c) {
        const auto& name = plugins[static_cast<size_t>(c)];
        const auto& plugin = manifest_.Plugins.at(name);
        // Spreads the plugins over the range from 30 to 80. With three plugins the integer
        // division gives 30 + 16 = 46, 30 + 33 = 63 and 30 + 50 = 80.
        int progress = 30 + (50 * (c + 1)) / n;
        running(ctx, "install_requirements", progress, "Installing " + name + " dependencies");
        auto venv = state.Venvs.find(name);
        if (venv == state.Venvs.end()) return failf("venv not found for {}", name);
        const auto& files = state.TorchProfile == "cpu" ? plugin.Requirements.CPU : plugin.Requirements.GPU;
        // A plugin without files for the chosen profile is an error, not an empty installation;
        // there is no fallback from one profile to the other.
        if (files.empty()) return failf("no requirements defined for {} ({})", name, state.TorchProfile);
        // Each file gets its own pip run, in the listed order, and the first failure leaves the
        // packages of earlier files installed.
        for (const auto& file : files) {
            std::string path = joinPath(repoAIRoot_, "runtime", file);
            logLine(ctx, "install_requirements", progress, "installing " + name + " → " + path);
            if (auto s = RunPip(ctx, venv->second.Pip, *this, "install_requirements", progress, manifest_.Pip,
                                {"install", "--prefer-binary", "-r", path});
                !s) {
                return failWrap(s.error(), "install requirements " + path);
            }
        }
        logLine(ctx, "install_requirements", progress, "✔ " + name + " completed");
    }
    return {};
}

Status Installer::stepInstallFFmpeg(const Context& ctx, InstallerState& state) {
    // Counts as completed when ffmpeg is not required, even if the manifest lists the step. SoX
    // has no such switch.
    if (!manifest_.FFmpegRequired) return {};
    running(ctx, "install_ffmpeg", 80, "Installing ffmpeg");
    return ExtractArchive(state.FFmpegBundlePath, state.FFmpegDir);
}

Status Installer::stepInstallSox(const Context& ctx, InstallerState& state) {
    running(ctx, "install_sox", 82, "Installing SoX");
    return ExtractArchive(state.SoxBundlePath, state.SoxDir);
}

Status Installer::stepWriteRuntimeManifest(const Context& ctx, InstallerState& state) {
    running(ctx, "write_manifest", 88, "Saving runtime configuration");
    return writeInstalledRuntimeManifest(state);
}

Status Installer::stepHealthcheck(const Context& ctx, InstallerState&) {
    running(ctx, "healthcheck", 90, "Preparing AI services");
    std::vector<std::string> addresses;
    // Covers every plugin of the manifest whatever TargetPlugin says; the step is only in the base
    // table.
    for (const auto& [name, plugin] : manifest_.Plugins) {
        addresses.push_back(fmt::format("http://127.0.0.1:{}/health", plugin.Service.Port));
    }
    return CheckHTTPUnavailableOK(addresses);
}

Status Installer::stepInstallServices(const Context& ctx, InstallerState& state) {
    running(ctx, "install_services", 91, "Installing AI services");
    std::string dest = joinPath(installRoot_, "services");
    if (auto s = makeDirs(dest); !s) return failWrap(s.error(), "create services dir");
    // Copies the whole services tree, also in a plugin run, so services of other plugins are
    // copied again.
    auto copied = files::walk(state.ServicesRoot, [&](const files::Entry& e) -> Result<files::Visit> {
        // The walk reports its root as ".", which maps to dest itself. Folders are created when
        // visited, so they exist before the files inside them are copied.
        std::string target = e.rel == "." ? dest : joinPath(dest, e.rel);
        if (e.dir) {
            TRY(makeDirs(target));
            return files::Visit::descend;
        }
        TRY(files::copyFile(e.path, target, {.mode = 0644}));
        logLine(ctx, "install_services", 92, "copied " + e.rel);
        return files::Visit::descend;
    });
    if (!copied) return failWrap(copied.error(), "copy services");
    return {};
}

Status Installer::stepCleanupVenvs(const Context& ctx, InstallerState& state) {
    running(ctx, "cleanup_venvs", 96, "Cleaning up Python environments");
    for (const auto& name : selectedPlugins(state)) {
        std::string venvDir = joinPath(installRoot_, manifest_.Plugins.at(name).VenvPath);
        // Uses the venv path from the manifest rather than state.Venvs, so it does not depend on
        // create_venv having run in this run.
        auto walked = files::walk(venvDir, [&](const files::Entry& e) -> Result<files::Visit> {
            // The venv folder itself stays whatever it is called.
            if (e.rel == ".") return files::Visit::descend;
            std::string base = fs::path(e.path).filename().string();
            std::error_code ec;
            if (e.dir && (base == "__pycache__" || base == "tests" || base == "test")) {
                // Skip is returned because the folder's contents are gone and must not be walked.
                // The error code keeps a failed removal from throwing; its value is not looked at,
                // so only a failing walk fails the step.
                fs::remove_all(e.path, ec);
                return files::Visit::skip;
            }
            if (!e.dir && base.ends_with(".pyc")) fs::remove(e.path, ec);
            return files::Visit::descend;
        });
        if (!walked) return failWrap(walked.error(), "cleanup failed for " + venvDir);
        logLine(ctx, "cleanup_venvs", 100, "cleaned " + venvDir);
    }
    return {};
}

}  // namespace orvane::installer
