#pragma once
// Child processes started from an argument list, never through a shell. On Linux every child
// gets its own process group, so a kill reaches the child's own children too.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace orvane::osexec {

enum class Stdio { inherit, null, pipe };

struct Command {
    std::string program;            // a path, or a name looked up on the search path
    std::vector<std::string> args;  // arguments after the program
    // KEY=VALUE entries; nothing means the current environment. When a key appears twice the
    // later entry wins.
    std::optional<std::vector<std::string>> env;
    std::string dir;  // working folder; empty keeps the current one
    Stdio in = Stdio::null;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    bool errToOut = false;  // standard error goes wherever standard output goes
    bool newProcessGroup = true;
};

// The owning descriptor of the core layer.
using Fd = orvane::Fd;

struct ExitStatus {
    int code = -1;   // exit code, or -1 when ended by a signal
    int signal = 0;  // the ending signal, or 0
    bool success() const { return code == 0; }
    // "exit status 1" or "signal: killed"
    std::string text() const;
};

class Child {
public:
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Reaps a child that has ended. One that still runs is left running: an owner that must not
    // outlive its child kills it and waits for it first.
    ~Child();

    pid_t pid() const { return pid_; }
    // Pipe ends, present for the streams the command asked to pipe.
    Fd& stdinPipe() { return in_; }
    Fd& stdoutPipe() { return out_; }
    Fd& stderrPipe() { return err_; }

    // Blocks until the child ends and reaps it; later calls return the same status.
    ExitStatus wait();
    // The status once the child has ended (reaping it), nothing while it runs or while another
    // thread waits for it. Never blocks.
    std::optional<ExitStatus> tryWait();
    // SIGKILL to the child (its whole group when it has one). Safe from any thread, also after
    // the child has ended: a reaped child's id is never signalled.
    void kill();
    bool exited() const { return reaped_.load(); }

private:
    friend Result<std::unique_ptr<Child>> start(const Command&);
    Child() = default;
    // Reaps the child that waitid reported ended; called with waitMu_ held.
    ExitStatus reapLocked();
    pid_t pid_ = -1;
    bool group_ = false;
    Fd in_, out_, err_;
    std::mutex mu_;
    std::mutex waitMu_;
    std::atomic<bool> reaped_{false};
    ExitStatus status_;
};

// The program's path: itself when it contains a slash, else the first executable match on
// PATH. Error: exec: "NAME": executable file not found in $PATH
Result<std::string> lookPath(std::string_view name);

Result<std::unique_ptr<Child>> start(const Command& cmd);

struct Output {
    ExitStatus status;
    std::string out;  // captured when the command piped standard output
    std::string err;  // captured when the command piped standard error
};

// Starts the command, captures its piped output, waits for it. Ending ctx kills the child;
// the result is then the context's error. A non-zero exit is not an error here: see status.
Result<Output> run(const Context& ctx, const Command& cmd);

// The current environment as KEY=VALUE entries.
std::vector<std::string> currentEnvironment();
// Applies entries so that later ones replace earlier ones with the same key, keeping order.
std::vector<std::string> mergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& overrides);

}  // namespace orvane::osexec
