#pragma once
// The runtime manifest ("runtime.json") that says what to install, the state one installer run
// resolves from it, and the installed-runtime manifest ("runtime_manifest.json") a run leaves
// behind for the AI engine.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::installer {

struct PlatformConfig {
    std::string FFmpegBundle;  // "ffmpeg_bundle"
    std::string RVCBundle;     // "rvc_bundle" (accepted, unused)
    std::string SoxBundle;     // "sox_bundle"
};

struct PipConfig {
    bool Upgrade = false;            // "upgrade"
    std::string Version;             // "version"
    std::vector<std::string> Flags;  // "flags": appended to every pip command line
};

struct RequirementsConfig {
    std::vector<std::string> CPU;  // "cpu"
    std::vector<std::string> GPU;  // "gpu"
};

struct ServiceConfig {
    std::string Entry;  // "entry", relative to install root / services
    std::int64_t Port = 0;
};

struct PluginConfig {
    std::string Python;    // "python"
    std::string VenvPath;  // "venv_path", relative to the install root
    RequirementsConfig Requirements;
    ServiceConfig Service;
};

struct RuntimeManifest {
    std::string RuntimeVersion;
    bool FFmpegRequired = false;
    std::map<std::string, PlatformConfig> Platforms;
    // Python version -> platform key -> bundle file name.
    std::map<std::string, std::map<std::string, std::string>> PythonBundles;
    std::map<std::string, PluginConfig> Plugins;
    PipConfig Pip;
    std::vector<std::string> RVCAssetsCheck;
    std::vector<std::string> BaseInstallSteps;
    std::vector<std::string> PluginInstallSteps;
};

// Reading rules: unknown keys are ignored, a missing key or null keeps the empty default, a
// value of the wrong JSON type fails the whole document, fixed key names match exactly and
// then regardless of case, map keys (plugin names, platforms, versions) only exactly.
Result<RuntimeManifest> ParseManifest(const std::string& text);
// "read manifest: ..." / "parse manifest: ..."
Result<RuntimeManifest> LoadManifest(const std::string& path);

struct VenvRuntimeState {
    std::string Python;
    std::string Pip;
    std::string Path;
};

struct InstallerState {
    std::string PlatformKey;
    std::string TorchProfile;
    std::string TargetPlugin;  // empty in base runs
    std::string BundlesRoot;
    std::string RequirementsRoot;
    std::string ServicesRoot;
    std::string Python311BundlePath;
    std::string Python311Dir;
    std::string Python311Bin;
    std::string FFmpegBundlePath;
    std::string SoxBundlePath;
    std::string FFmpegDir;
    std::string SoxDir;
    std::string LogsDir;
    std::string RuntimeVersion;
    std::map<std::string, VenvRuntimeState> Venvs;
    // Declared for runtimes with an older interpreter and voice conversion; nothing fills them.
    std::string Python310BundlePath, Python310Dir, Python310Bin, RVCBundlePath, RVCDir, ModelsDir;
};

struct RuntimePlugin {
    std::string Python;  // "python": the venv's interpreter
    std::string Entry;   // "entry"
    std::int64_t Port = 0;
};

struct InstalledManifest {
    std::string RuntimeVersion;
    std::string Platform;
    std::string TorchProfile;
    std::string InstallRoot;
    std::map<std::string, RuntimePlugin> Plugins;
};

// Same reading rules as the runtime manifest; the error is the bare reason.
Result<InstalledManifest> ParseInstalledManifest(const std::string& text);
// Two-space indentation, keys in their fixed order, plugins by name, no trailing newline.
Result<std::string> FormatInstalledManifest(const InstalledManifest& m);

// A manifest is a few kilobytes of JSON; anything far larger is not one.
inline constexpr std::size_t kMaxManifestBytes = 16u << 20;

// The bytes of a regular file of at most kMaxManifestBytes, opened without blocking; errors
// read "open PATH: reason", "read PATH: reason", "open PATH: not a regular file" or "PATH:
// larger than N bytes".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace orvane::installer
