/*
 * Runs Python's venv and pip modules as child processes and finds the interpreters they need.
 * FindPythonBinary yields an interpreter that CreateVenv can run, FindVenvPythonPip checks the
 * resulting folder, and RunPip takes the pip path from there. CreateVenv collects the output and
 * shows it only on failure, while RunPip publishes it through LogWriter as it arrives.
 */
#include "installer/commands.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "installer/installer.h"
#include "osexec/osexec.h"
#include "system/environment.h"

namespace orvane::installer {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kVenvBin = "Scripts";
#else
constexpr const char* kVenvBin = "bin";
#endif

// Tests existence only: stat follows links, and a folder at path passes too.
Status statFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failf("stat {}: {}", path, std::strerror(errno));
    return {};
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// Chunks follow reads, not lines: a line split across two reads becomes two events, and one event
// may hold several lines.
size_t LogWriter::Write(std::string_view chunk) {
    auto text = text::trim(chunk);
    if (!text.empty()) {
        Event e;
        e.Step = step_;
        e.State = "log";
        e.Progress = progress_;
        e.LogLine = std::string(text);
        installer_.publish(ctx_, e);
    }
    return chunk.size();
}

Status RunPip(const Context& ctx, const std::string& pipPath, Installer& installer, const std::string& step,
              int progress, const PipConfig& pip, const std::vector<std::string>& args) {
    osexec::Command cmd;
    // Only the folder of pipPath is used: "venv/bin/pip" gives "venv/bin/python" where kExeSuffix
    // is empty.
    cmd.program = joinPath(fs::path(pipPath).parent_path().string(), std::string("python") + kExeSuffix);
    cmd.args = {"-m", "pip"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.insert(cmd.args.end(), pip.Flags.begin(), pip.Flags.end());
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    if (auto e = ctx.err()) return failWrap(*e, "pip failed");
    auto started = osexec::start(cmd);
    if (!started) return failWrap(started.error(), "pip failed");
    auto& child = **started;
    // The callback borrows child, which started owns, so it must not run after this function
    // returns.
    auto kill = ctx.onCancel([&child] { child.kill(); });

    LogWriter writer(ctx, installer, step, progress);
    char buf[32 * 1024];
    int fd = child.stdoutPipe().get();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writer.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Closing the read end before waiting keeps a child that still writes after a read error from
    // blocking on a full pipe.
    child.stdoutPipe().reset();
    auto status = child.wait();
    kill.release();
    // Asked before the exit status, so a killed run reports the cancellation rather than how the
    // process ended.
    if (auto e = ctx.err()) return failWrap(*e, "pip failed");
    if (!status.success()) return failf("pip failed: {}", status.text());
    return {};
}

Status CreateVenv(const Context& ctx, const std::string& interpreter, const std::string& venvDir) {
    osexec::Command cmd;
    cmd.program = interpreter;
    cmd.args = {"-m", "venv", venvDir};
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    auto out = osexec::run(ctx, cmd);
    if (!out) return fail(Error(fmt::format("create venv failed: {}: ", out.error().message()), out.error()));
    if (!out->status.success()) return failf("create venv failed: {}: {}", out->status.text(), out->out);
    return {};
}

Result<std::string> FindPythonBinary(const std::string& dir) {
    std::string direct = joinPath(dir, std::string("python") + kExeSuffix);
    if (isRegularFile(direct)) return direct;
    for (const auto& sub : {joinPath(dir, "bin"), joinPath(dir, "python", "bin")}) {
        std::error_code ec;
        std::vector<std::string> names;
        for (auto it = fs::directory_iterator(sub, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        // A missing or unreadable folder just moves the search on to the next one.
        if (ec) continue;
        // Directory order is unspecified, so sorting fixes the choice: "python" beats "python3",
        // and "python3.10" beats "python3.9" because names compare as text.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            if (n == "python" || n == "python3" || n.starts_with("python3") || n == "python.exe" ||
                n == "python3.exe") {
                return joinPath(sub, n);
            }
        }
    }
    return failf("python binary not found in {}", dir);
}

Result<std::pair<std::string, std::string>> FindVenvPythonPip(const std::string& venvDir) {
    std::string python = joinPath(venvDir, kVenvBin, std::string("python") + kExeSuffix);
    std::string pip = joinPath(venvDir, kVenvBin, std::string("pip") + kExeSuffix);
    if (auto s = statFile(python); !s) return failWrap(s.error(), "venv python not found");
    if (auto s = statFile(pip); !s) return failWrap(s.error(), "venv pip not found");
    return std::pair{python, pip};
}

}  // namespace orvane::installer
