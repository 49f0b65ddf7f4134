#pragma once
// A full disk on demand: runs a piece of code in a forked child whose files cannot grow past a
// limit (RLIMIT_FSIZE), so that a write fails part-way as it would on a full disk, without
// touching the test runner's own limits. Children the code starts (ffmpeg) inherit the limit.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace orvane::testing {

// fn's outcome in the child: success, or its error text. SIGXFSZ is ignored there, so a write
// past the limit fails with EFBIG ("File too large") instead of killing the child.
inline Status underFileSizeLimit(std::uint64_t limit, const std::function<Status()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {
            limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &rl);
        Status s = fn();
        std::string text = s ? "" : s.error().message();
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // No destructors, no exit handlers: the parent owns the temp folders and the database.
        ::_exit(s ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return fail("the child ended abnormally");
    if (WEXITSTATUS(status) == 0) return {};
    return fail(text);
}

}  // namespace orvane::testing
