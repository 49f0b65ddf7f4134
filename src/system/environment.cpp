/*
 * Decides where the application keeps its files and makes sure those folders exist. Resolve picks
 * the data root in a fixed order: a folder the user named, then ./workspace in development mode,
 * then the user's configuration folder. The install and workspace roots follow from that choice,
 * while the AI source is found separately. The helpers return errors as values; only MustResolve
 * turns one into a log line and a process exit.
 */
#include "system/environment.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/context.h"
#include "core/log.h"
#include "osexec/osexec.h"
#include "system/files.h"

namespace fs = std::filesystem;

namespace orvane {

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return fs::path(b).lexically_normal().string();
    // An absolute b replaces a, as std::filesystem joins paths. ".." is resolved on the text
    // alone, without looking at the disk: "/opt/x/bin" with ".." normalises to "/opt/x/", and the
    // loop below drops the slash but never reduces "/" to nothing.
    std::string s = (fs::path(a) / b).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

Status makeDirs(const std::string& dir) {
    if (auto ec = files::createFolders(dir)) {
        if (ec == std::errc::not_a_directory) return failf("mkdir {}: not a directory", dir);
        return failf("mkdir {}: {}", dir, ec.message());
    }
    return {};
}

Result<std::string> executableDir() {
    std::error_code ec;
    // The kernel's link names the running program itself, whatever the working directory or
    // argv[0] say.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("executable path: {}", ec.message());
    return exe.parent_path().string();
}

Result<std::string> userConfigDir() {
#ifdef _WIN32
    const char* app = std::getenv("AppData");
    if (!app || !*app) return fail("%AppData% is not defined");
    return std::string(app);
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        // A relative value would name a different folder in each working directory, so it is an
        // error and does not fall back to HOME.
        if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return joinPath(home, ".config");
#endif
}

namespace {

// The data folder the user named: the option first, then the environment.
std::string chosenDataDir(const std::string& option) {
    if (!option.empty()) return option;
    const char* env = std::getenv("ORVANE_DATA_DIR");
    return env ? env : "";
}

// The application's read-only content: where an installation puts it (bin/../share/orvane/ai),
// else beside the executable as in the build tree.
std::string shippedAIRoot(const std::string& exeDir) {
    std::string installed = joinPath(exeDir, "..", "share", "orvane", "ai");
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
    return joinPath(exeDir, "ai");
}

// A data folder the user named must be one this process can create, enter and write in; the
// database would otherwise fail later with a less helpful text.
Status usableDataDir(const std::string& dir) {
    TRY(makeDirs(dir));
    // New entries in a folder need both write and search permission. makeDirs must come first, as
    // access() fails on a folder that does not exist.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(files::sysError("access", dir, errno));
    return {};
}

}  // namespace

Result<Environment> Environment::Resolve(const std::string& dataDir) {
    Environment env;
    const char* dev = std::getenv("VS_DEV");
    env.IsDev = dev != nullptr && std::strcmp(dev, "1") == 0;
    std::string chosen = chosenDataDir(dataDir);
    if (!chosen.empty()) {
        std::error_code ec;
        // Made absolute so that a later change of working directory cannot move the roots: "data/"
        // given in /srv becomes "/srv/data", with "/srv/data/runtime" below it.
        std::string dir = fs::absolute(chosen, ec).lexically_normal().string();
        if (ec) return failf("cannot use the data folder {}: {}", chosen, ec.message());
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (auto s = usableDataDir(dir); !s)
            return failf("cannot use the data folder {}: {}", dir, s.error().message());
        env.DataRoot = dir;
        env.InstallRoot = joinPath(dir, "runtime");
        env.WorkspaceRoot = joinPath(dir, "workspace");
    } else if (env.IsDev) {
        env.DataRoot = "./workspace";
        env.InstallRoot = "./workspace/runtime";
        env.WorkspaceRoot = "./workspace";
    } else {
        auto config = TRY(userConfigDir());
        env.DataRoot = joinPath(config, env.AppName);
        env.InstallRoot = joinPath(env.DataRoot, "runtime");
        env.WorkspaceRoot = joinPath(env.DataRoot, "workspace");
    }
    // Decided apart from the data root, so a development run with a named data folder still reads
    // ./ai.
    if (env.IsDev) {
        env.RepoAIRoot = "./ai";
    } else {
        auto exeDir = TRY(executableDir());
        env.RepoAIRoot = shippedAIRoot(exeDir);
    }
    // RepoAIRoot is left out: it is content to be read, not a folder to create.
    for (const auto* dir : {&env.DataRoot, &env.InstallRoot, &env.WorkspaceRoot}) {
        TRY(makeDirs(*dir));
    }
    return env;
}

Environment Environment::MustResolve(const std::string& dataDir) {
    auto env = Resolve(dataDir);
    if (!env) {
        log::line(env.error().message());
        // Whether a folder was named is worked out again from the same option and variable that
        // Resolve used.
        std::exit(chosenDataDir(dataDir).empty() ? 1 : 2);
    }
    return *env;
}

std::string Environment::FFmpegPath() const {
    return joinPath(InstallRoot, "ffmpeg", std::string("ffmpeg") + kExeSuffix);
}

std::string Environment::DetectTorchProfile() const {
    osexec::Command cmd;
    cmd.program = "nvidia-smi";
    cmd.out = osexec::Stdio::null;
    cmd.err = osexec::Stdio::null;
    // A wedged driver can leave nvidia-smi hanging for minutes; an install must not wait on it.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kGPUProbeTimeout);
    auto out = osexec::run(ctx, cmd);
    cancel();
    return out && out->status.success() ? "gpu" : "cpu";
}

}  // namespace orvane
