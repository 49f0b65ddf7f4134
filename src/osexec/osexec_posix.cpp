/*
 * Starts programs with posix_spawn, hands their pipe ends to the caller and collects their exit
 * status. start() finds the program, records what the child must do with its descriptors and
 * signals, and spawns it; run() adds capture and cancellation on top. In Child, waitMu_ admits one
 * waiter at a time and mu_ keeps kill() and the reaping apart. Where both are needed, waitMu_ is
 * taken first.
 */
#include "osexec/osexec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <map>

extern char** environ;

namespace orvane::osexec {

std::string ExitStatus::text() const {
    if (signal != 0) {
        // strsignal() would give "Killed" with a capital; other signals keep its wording.
        const char* name = signal == SIGKILL ? "killed" : strsignal(signal);
        return std::string("signal: ") + name;
    }
    return "exit status " + std::to_string(code);
}

Child::~Child() {
    // tryWait() does not block, so destroying a child that still runs returns at once.
    if (pid_ > 0 && !reaped_.load()) tryWait();
}

ExitStatus Child::reapLocked() {
    // Holding mu_ across waitpid means kill() either signals while the ended child still occupies
    // its id, or finds reaped_ set and does nothing. The waitpid call returns promptly because
    // waitid has already seen the child end.
    std::lock_guard lk(mu_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) {
        status_.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        status_.signal = WTERMSIG(st);
    }
    // Stored after status_ is filled in, since tryWait() reads status_ without a lock once this is
    // true.
    reaped_.store(true);
    return status_;
}

ExitStatus Child::wait() {
    // Held for the whole blocking wait, while mu_ stays free so that another thread can still kill
    // the child.
    std::lock_guard wl(waitMu_);
    if (reaped_.load()) return status_;
    // Wait without reaping first, so kill() never signals an id the system may reuse.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    return reapLocked();
}

std::optional<ExitStatus> Child::tryWait() {
    if (reaped_.load()) return status_;
    // A thread blocked in wait() owns this lock for as long as the child runs, so a plain lock
    // would block here too.
    std::unique_lock wl(waitMu_, std::try_to_lock);
    if (!wl.owns_lock()) return std::nullopt;
    // Another thread may have reaped the child between the first check and taking the lock.
    if (reaped_.load()) return status_;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {}
    // WNOHANG leaves si_pid at zero while the child runs.
    if (rc != 0 || info.si_pid == 0) return std::nullopt;
    return reapLocked();
}

void Child::kill() {
    std::lock_guard lk(mu_);
    if (reaped_.load() || pid_ <= 0) return;
    // A negative id signals a whole process group; the group has the child's own pid as its number
    // because start() asks for group 0.
    if (group_) {
        ::kill(-pid_, SIGKILL);
    } else {
        ::kill(pid_, SIGKILL);
    }
}

static bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // The regular-file test matters because directories commonly pass the execute check as well.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(std::string_view name) {
    std::string n(name);
    if (n.find('/') != std::string::npos) {
        if (isExecutableFile(n)) return n;
        return failf("exec: \"{}\": {}", n, std::strerror(errno ? errno : ENOENT));
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!n.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty PATH entry stands for the current folder: "/usr/bin::/bin" tries "." second. An
        // unset PATH also ends up here, with "." as the one folder tried.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + n;
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return failf("exec: \"{}\": executable file not found in $PATH", n);
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> mergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    std::map<std::string, size_t> at;
    // A repeated key overwrites its entry in place: A=1, B=2 followed by A=3 gives A=3, B=2. An
    // entry without "=" is its own key.
    auto put = [&](const std::string& kv) {
        std::string key = kv.substr(0, kv.find('='));
        if (auto it = at.find(key); it != at.end()) {
            out[it->second] = kv;
        } else {
            at.emplace(key, out.size());
            out.push_back(kv);
        }
    };
    for (auto& kv : base) put(kv);
    for (auto& kv : overrides) put(kv);
    return out;
}

namespace {

struct Pipe {
    Fd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    // Setting close-on-exec in the same call leaves no moment in which another thread's spawn
    // could inherit the ends. The copies dup2 makes in the child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

Result<std::unique_ptr<Child>> start(const Command& cmd) {
    auto path = TRY(lookPath(cmd.program));

    SpawnSetup sp;
    // They must stay open until posix_spawn has run, as the recorded actions name them by number.
    // Closing them on return matters too: a write end left open here would keep the reader from
    // ever seeing end of file.
    std::vector<Fd> parentEnds;  // closed in the parent once the child has them
    Fd inW, outR, errR;
    Fd devnull;
    auto nullFd = [&]() -> int {
        if (!devnull) devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        return devnull.get();
    };

    // Nothing is redirected in this process: the actions are only recorded, and the child carries
    // them out in the order they were added. For a pipe, keep receives the end that stays with the
    // parent.
    auto setup = [&](Stdio mode, int target, bool forWrite, Fd* keep) -> Status {
        switch (mode) {
            case Stdio::inherit:
                return {};
            case Stdio::null:
                posix_spawn_file_actions_adddup2(&sp.actions, nullFd(), target);
                return {};
            case Stdio::pipe: {
                auto p = TRY(makePipe());
                if (forWrite) {  // the child reads
                    posix_spawn_file_actions_adddup2(&sp.actions, p.read.get(), target);
                    *keep = std::move(p.write);
                    parentEnds.push_back(std::move(p.read));
                } else {
                    posix_spawn_file_actions_adddup2(&sp.actions, p.write.get(), target);
                    *keep = std::move(p.read);
                    parentEnds.push_back(std::move(p.write));
                }
                return {};
            }
        }
        return {};
    };
    TRY(setup(cmd.in, STDIN_FILENO, true, &inW));
    TRY(setup(cmd.out, STDOUT_FILENO, false, &outR));
    if (cmd.errToOut) {
        // Has to be added after standard output's own action, so that it copies the redirected
        // descriptor. cmd.err is ignored in this case.
        posix_spawn_file_actions_adddup2(&sp.actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (auto s = setup(cmd.err, STDERR_FILENO, false, &errR); !s) {
        return fail(s.error());
    }
    // This and the closing of descriptors from 3 up come after the dup2 actions; closing earlier
    // would take away the pipe ends those copy from.
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.actions, cmd.dir.c_str());
    // Libraries open descriptors without close-on-exec (the bridge's listening and accepted
    // sockets among them); a service that inherited them would hold the page's connections and
    // the port open after this process ended.
    posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);

    // The parent may block signals (it waits for them with sigwait); the child must not
    // inherit that mask or the parent's ignored signals.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Caught signals return to their defaults on exec anyway, but ignored ones stay ignored unless
    // listed here.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&sp.attr, &empty);
    posix_spawnattr_setsigdefault(&sp.attr, &defaults);
    if (cmd.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sp.attr, 0);
    }
    posix_spawnattr_setflags(&sp.attr, flags);

    std::vector<std::string> argvStore;
    argvStore.push_back(cmd.program);
    argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvStore is complete, since growing it could move the strings.
    // The child sees the name as the caller gave it, not the path that was found.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // An env that is present but empty gives the child an empty environment; only an absent one
    // passes on the current one.
    std::vector<std::string> envStore = cmd.env ? mergeEnvironment({}, *cmd.env) : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    int rc = ::posix_spawn(&pid, path.c_str(), &sp.actions, &sp.attr, argv.data(), cmd.env ? envp.data() : environ);
    if (rc != 0) return failf("fork/exec {}: {}", path, std::strerror(rc));

    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    child->group_ = cmd.newProcessGroup;
    child->in_ = std::move(inW);
    child->out_ = std::move(outR);
    child->err_ = std::move(errR);
    return child;
}

Result<Output> run(const Context& ctx, const Command& cmd) {
    if (auto e = ctx.err()) return fail(*e);
    auto started = TRY(start(cmd));
    auto& child = *started;
    // Killing the child is also what ends the loop below on cancellation: poll has no timeout and
    // returns when the pipes close.
    auto reg = ctx.onCancel([&child] { child.kill(); });
    Output result;
    // No input is ever sent, so a child with a piped standard input must see end of file at once
    // rather than wait for it.
    child.stdinPipe().reset();

    // Read both pipes together so a child that fills one while we block on the other cannot
    // stall.
    struct Stream {
        Fd* fd;
        std::string* into;
    };
    std::vector<Stream> open;
    if (child.stdoutPipe()) open.push_back({&child.stdoutPipe(), &result.out});
    if (child.stderrPipe()) open.push_back({&child.stderrPipe(), &result.err});
    char buf[65536];
    while (!open.empty()) {
        std::vector<pollfd> pfds;
        for (auto& s : open) pfds.push_back({s.fd->get(), POLLIN, 0});
        int n = ::poll(pfds.data(), pfds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Going backwards keeps pfds and open aligned: erasing entry i shifts only entries already
        // handled.
        for (size_t i = pfds.size(); i-- > 0;) {
            if (pfds[i].revents == 0) continue;
            // Reads on any event, hang-up included, because data may still be left in the pipe; a
            // result of 0 then closes the stream.
            ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
            if (r > 0) {
                open[i].into->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                open[i].fd->reset();
                open.erase(open.begin() + static_cast<long>(i));
            }
        }
    }
    // Comes after the pipes are drained, since a child blocked on a full pipe would never exit.
    result.status = child.wait();
    reg.release();
    // A context that ended meanwhile wins over the result, even if the child finished by itself.
    if (auto e = ctx.err()) return fail(*e);
    return result;
}

}  // namespace orvane::osexec
