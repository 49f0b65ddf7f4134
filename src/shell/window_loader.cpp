// Loads the window module: from lib/orvane beside the executable's bin folder in an
// installation, else from beside the executable as in the build tree. Without it (a build
// without WebKitGTK, or a missing file) the shell runs in browser mode.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "core/log.h"
#include "shell/shell.h"

namespace orvane::shell {

namespace {

std::string modulePath() {
#ifdef ORVANE_WINDOW_MODULE_NAME
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string dir = exe.substr(0, exe.rfind('/') + 1);
    std::string installed = dir + "../lib/orvane/" ORVANE_WINDOW_MODULE_NAME;
    if (::access(installed.c_str(), R_OK) == 0) {
        return installed;
    }
    return dir + ORVANE_WINDOW_MODULE_NAME;
#else
    return {};
#endif
}

}  // namespace

bool windowAvailable() {
    std::string path = modulePath();
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::unique_ptr<Shell> makeWindowShell() {
    std::string path = modulePath();
    if (path.empty()) {
        return nullptr;
    }
    // Never closed: the window's code runs until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        log::printf("window unavailable ({}); running in browser mode", ::dlerror());
        return nullptr;
    }
    using Factory = Shell* (*)();
    auto make = reinterpret_cast<Factory>(::dlsym(module, "orvane_make_window_shell"));
    if (!make) {
        log::printf("window unavailable ({}); running in browser mode", ::dlerror());
        return nullptr;
    }
    return std::unique_ptr<Shell>(make());
}

}  // namespace orvane::shell
