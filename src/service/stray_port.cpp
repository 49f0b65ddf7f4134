/*
 * Asks lsof which processes listen on a port, then for each either kills it or fails the start. A
 * listener is ours when one of its command-line arguments, read from /proc, is a path below the
 * services folder. On Windows the call does nothing and succeeds.
 */
#include "service/stray_port.h"

#include <filesystem>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#include <csignal>
#endif

#include "core/log.h"
#include "osexec/osexec.h"
#include "system/files.h"

namespace orvane::service {

namespace {

#ifndef _WIN32
// The arguments a process was started with, or nothing when they cannot be read.
std::vector<std::string> commandLineOf(const std::string& pid) {
    // The kernel separates the arguments in this file by NUL bytes, hence the delimiter below.
    // When it cannot be read the list is empty, and the caller then takes the process for a
    // foreign one.
    auto text = files::readFile("/proc/" + pid + "/cmdline");
    std::vector<std::string> args;
    if (!text) return args;
    std::istringstream in(*text);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

bool runsScriptUnder(const std::string& pid, const std::string& folder) {
    for (const auto& arg : commandLineOf(pid)) {
        if (std::filesystem::path(arg).lexically_normal().string().starts_with(folder)) return true;
    }
    return false;
}
#endif

}  // namespace

Status clearStrayListener(const Context& ctx, std::int64_t port, const std::string& servicesDir) {
#ifdef _WIN32
    (void)ctx;
    (void)port;
    (void)servicesDir;
    return {};
#else
    if (!osexec::lookPath("lsof")) return {};
    osexec::Command cmd;
    cmd.program = "lsof";
    // Only the listener: a bare ":PORT" also lists every client of the port, this process included.
    cmd.args = {"-ti", fmt::format("tcp:{}", port), "-sTCP:LISTEN"};
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::null;
    auto out = osexec::run(ctx, cmd);
    // lsof also exits non-zero when it finds no listener, so a free port ends here as success.
    if (!out || !out->status.success()) return {};
    // The closing slash keeps siblings out: "/x/services-old/run.py" does not start with
    // "/x/services/".
    const std::string ours = std::filesystem::path(servicesDir).lexically_normal().string() + "/";
    const std::string self = std::to_string(::getpid());
    std::istringstream lines(out->out);
    for (std::string pid; lines >> pid;) {
        if (pid == self || !runsScriptUnder(pid, ours)) {
            log::outf("port {} is taken by another program (pid {})", port, pid);
            return failf("port {} is taken by another program (pid {})", port, pid);
        }
        log::outf("KILLING OLD PROCESS on port {} pid: {}", port, pid);
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    return {};
#endif
}

}  // namespace orvane::service
