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
        if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return joinPath(home, ".config");
#endif
}

Result<Environment> Environment::Resolve() {
    Environment env;
    const char* dev = std::getenv("VS_DEV");
    env.IsDev = dev != nullptr && std::strcmp(dev, "1") == 0;
    if (env.IsDev) {
        env.DataRoot = "./workspace";
        env.InstallRoot = "./workspace/runtime";
        env.WorkspaceRoot = "./workspace";
        env.RepoAIRoot = "./ai";
    } else {
        auto config = userConfigDir();
        if (!config) return fail(config.error());
        auto exeDir = executableDir();
        if (!exeDir) return fail(exeDir.error());
        env.DataRoot = joinPath(*config, env.AppName);
        env.InstallRoot = joinPath(env.DataRoot, "runtime");
        env.WorkspaceRoot = joinPath(env.DataRoot, "workspace");
        env.RepoAIRoot = joinPath(*exeDir, "ai");
    }
    for (const auto* dir : {&env.DataRoot, &env.InstallRoot, &env.WorkspaceRoot}) {
        if (auto s = makeDirs(*dir); !s) return fail(s.error());
    }
    return env;
}

Environment Environment::MustResolve() {
    auto env = Resolve();
    if (!env) {
        log::line(env.error().message());
        std::exit(1);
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
