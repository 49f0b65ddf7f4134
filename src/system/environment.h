#pragma once
// Where everything lives on disk: the data, install, workspace and AI-source roots.

#include <chrono>
#include <string>

#include "core/error.h"

namespace orvane {

inline constexpr std::chrono::seconds kGPUProbeTimeout{5};

struct Environment {
    bool IsDev = false;
    std::string AppName = "Orvane";
    std::string RepoAIRoot;     // runtime manifest and bundles delivered with the application
    std::string InstallRoot;    // the private AI runtime
    std::string WorkspaceRoot;  // one folder per project
    std::string DataRoot;       // holds the database file

    // Resolves the roots from VS_DEV and the user's configuration folder and creates them.
    // dataDir (the --data-dir option), else $ORVANE_DATA_DIR, replaces the data root: the
    // database, the runtime and the workspace then all lie inside that folder.
    static Result<Environment> Resolve(const std::string& dataDir = "");
    // Resolve(), or the error on standard error and an exit: nothing can run without the roots.
    // A data folder the user named and that cannot be used ends with status 2, like a wrong
    // option; any other failure with status 1.
    static Environment MustResolve(const std::string& dataDir = "");

    // The runtime's own ffmpeg.
    std::string FFmpegPath() const;
    // "gpu" when nvidia-smi starts and ends with status 0 within kGPUProbeTimeout, else "cpu"
    // (a probe that runs longer is killed). Not cached.
    std::string DetectTorchProfile() const;
};

// Platform constants that the rest of the system names.
#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kPlatformKey = "windows-amd64";
#else
inline constexpr const char* kExeSuffix = "";
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kPlatformKey = "linux-amd64";
#endif

// a joined with b, cleaned (no doubled separators, no "." segments, no trailing separator).
std::string joinPath(const std::string& a, const std::string& b);
template <class... Rest>
std::string joinPath(const std::string& a, const std::string& b, const Rest&... rest) {
    return joinPath(joinPath(a, b), rest...);
}
// Creates dir with all missing parents, mode 0755 whatever the umask; an existing folder is fine.
Status makeDirs(const std::string& dir);
// The folder of the running executable.
Result<std::string> executableDir();
// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config (%AppData% on Windows).
Result<std::string> userConfigDir();

}  // namespace orvane
