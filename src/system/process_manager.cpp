#include "system/process_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/lines.h"
#include "core/log.h"
#include "core/task_group.h"

namespace orvane {

namespace {

// Longest line relayed as one; longer ones are relayed in pieces of this size so the pipe keeps
// draining and the child never blocks on a full pipe.
constexpr size_t kMaxLine = 65536;
constexpr auto kRestartDelay = std::chrono::seconds(2);
// How long the exit line waits for the child's last output. A grandchild that keeps the pipes
// open must not hold the exit back for ever.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Set once the relay of one child has reached the end of both pipes, so the exit line comes
// after everything the child wrote.
struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    bool drained = false;

    void done() {
        std::lock_guard lk(mu);
        drained = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait_for(lk, kDrainLimit, [&] { return drained; });
    }
};

// The read ends of one child's output pipes.
struct Pipes {
    osexec::Fd out, err;
};

}  // namespace

struct ProcessManager::ManagedProcess {
    std::string Name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Context parent = Context::background();
    bool restart = false;
    bool running = false;
    bool stopping = false;
    std::string lastError;

    // The current child and what ends it. Replaced as a whole on restart.
    std::shared_ptr<osexec::Child> Cmd;
    CancelFunc cancel;
    std::shared_ptr<Context::Registration> killOnCancel;
};

struct ProcessManager::Shared {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ManagedProcess>> processes;
    std::mutex sinkMu;
    LineSink sink;
    // Set (under mu) when the manager goes: no restart starts after it, and a restart wait ends.
    bool closing = false;
    std::condition_variable closingCv;
    // Every relay also waits on this pipe's read end; closing the write end ends them all, even
    // one whose pipes a grandchild outside the child's process group still holds open.
    osexec::Fd wakeRead, wakeWrite;
    // The relay and the monitor of every child; the manager joins them before it goes.
    TaskGroup tasks;

    Shared() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            wakeRead.reset(fds[0]);
            wakeWrite.reset(fds[1]);
        }
    }

    void say(std::string_view line) {
        std::lock_guard lk(sinkMu);
        if (sink) sink(line);
    }
    // Lines that arrive while the manager is going go nowhere: the sink's owner may be going too.
    void silence() {
        std::lock_guard lk(sinkMu);
        sink = nullptr;
    }
    void close() {
        {
            std::lock_guard lk(mu);
            closing = true;
            wakeWrite.reset();
        }
        closingCv.notify_all();
        tasks.joinAll();
    }

    struct Launched {
        std::shared_ptr<osexec::Child> child;
        CancelFunc cancel;
        std::shared_ptr<Context::Registration> reg;
        osexec::Fd out, err;
        std::shared_ptr<Drain> drain = std::make_shared<Drain>();
    };

    // Builds and starts one child for the entry under a fresh context derived from its parent.
    Result<Launched> launch(const ManagedProcess& p) {
        auto [ctx, cancel] = Context::withCancel(p.parent);
        osexec::Command cmd;
        cmd.program = p.command;
        cmd.args = p.args;
        if (!p.env.empty()) cmd.env = p.env;
        cmd.in = osexec::Stdio::null;
        cmd.out = osexec::Stdio::pipe;
        cmd.err = osexec::Stdio::pipe;
        cmd.newProcessGroup = true;
        auto started = osexec::start(cmd);
        if (!started) {
            cancel();
            return fail(started.error());
        }
        Launched l;
        l.child = std::shared_ptr<osexec::Child>(std::move(*started));
        l.out = std::move(l.child->stdoutPipe());
        l.err = std::move(l.child->stderrPipe());
        std::weak_ptr<osexec::Child> weak = l.child;
        l.reg = std::make_shared<Context::Registration>(ctx.onCancel([weak] {
            if (auto c = weak.lock()) c->kill();
        }));
        l.cancel = cancel;
        return l;
    }

    // Relays both pipes of one child, line by line, until both reach their end or the manager goes.
    void relay(const std::string& name, Pipes& pipes, Drain& drain) {
        auto named = [this, &name](std::string_view line) { say(fmt::format("[{}] {}", name, line)); };
        struct Stream {
            osexec::Fd* fd;
            lines::Splitter lines;
        };
        std::vector<Stream> open;
        for (auto* fd : {&pipes.out, &pipes.err}) {
            if (*fd) open.push_back({fd, lines::Splitter(kMaxLine, named)});
        }
        char buf[16384];
        while (!open.empty()) {
            std::vector<pollfd> pfds;
            for (auto& s : open) pfds.push_back({s.fd->get(), POLLIN, 0});
            pfds.push_back({wakeRead.get(), POLLIN, 0});
            if (::poll(pfds.data(), pfds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (pfds.back().revents != 0) break;
            for (size_t i = open.size(); i-- > 0;) {
                if (pfds[i].revents == 0) continue;
                ssize_t n = ::read(open[i].fd->get(), buf, sizeof buf);
                if (n > 0) {
                    open[i].lines.feed(std::string_view(buf, static_cast<size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    open[i].lines.finish();
                    open[i].fd->reset();
                    open.erase(open.begin() + static_cast<long>(i));
                }
            }
        }
        drain.done();
    }

    // Called with mu held.
    void startTasks(const std::shared_ptr<ManagedProcess>& p, Launched& l) {
        auto pipes = std::make_shared<Pipes>(std::move(l.out), std::move(l.err));
        tasks.spawn([this, name = p->Name, pipes, drain = l.drain] { relay(name, *pipes, *drain); });
        tasks.spawn([this, p, child = l.child, drain = l.drain] { monitor(p, child, drain); });
    }

    static void install(ManagedProcess& p, Launched& l) {
        p.Cmd = l.child;
        p.cancel = l.cancel;
        p.killOnCancel = l.reg;
        p.running = true;
        p.stopping = false;
        p.lastError.clear();
    }

    void monitor(const std::shared_ptr<ManagedProcess>& p, const std::shared_ptr<osexec::Child>& child,
                 const std::shared_ptr<Drain>& drain) {
        osexec::ExitStatus st = child->wait();
        drain->wait();
        bool again = false;
        {
            std::lock_guard lk(mu);
            // Only the entry's current child speaks for it: an exit of a child that a restart or a
            // stop already replaced must not overwrite the newer state.
            if (p->Cmd == child) {
                p->running = false;
                if (!st.success()) {
                    p->lastError = st.text();
                    say(fmt::format("[process {}] exited with error: {}", p->Name, p->lastError));
                } else {
                    p->lastError.clear();
                    say(fmt::format("[process {}] exited", p->Name));
                }
                // A child whose owning scope has ended would be killed again the moment it started.
                again = p->restart && !p->stopping && !p->parent.done();
            }
        }
        if (!again) return;
        say(fmt::format("[process {}] restarting...", p->Name));

        std::unique_lock lk(mu);
        if (closingCv.wait_for(lk, kRestartDelay, [&] { return closing || p->stopping; })) return;
        auto it = processes.find(p->Name);
        if (it == processes.end() || it->second != p || p->parent.done()) return;
        auto l = launch(*p);
        if (!l) {
            say(fmt::format("[process {}] restart failed: {}", p->Name, l.error().message()));
            p->lastError = l.error().message();
            return;
        }
        install(*p, *l);
        startTasks(p, *l);
    }

    void stopLocked(ManagedProcess& p) {
        p.running = false;
        p.stopping = true;
        if (p.cancel) p.cancel();
        if (p.Cmd) p.Cmd->kill();
        closingCv.notify_all();
    }
};

ProcessManager::ProcessManager() : ProcessManager(LineSink{}) {}

ProcessManager::ProcessManager(LineSink sink) : shared_(std::make_shared<Shared>()) {
    shared_->sink = sink ? std::move(sink) : LineSink([](std::string_view line) { log::out(line); });
}

ProcessManager::~ProcessManager() {
    StopAll();
    shared_->silence();
    shared_->close();
}

Status ProcessManager::StartProcessWithEnv(const Context& ctx, const std::string& name, const std::string& command,
                                           const std::vector<std::string>& args, const std::vector<std::string>& env,
                                           bool restart) {
    auto& s = *shared_;
    std::lock_guard lk(s.mu);
    if (auto it = s.processes.find(name); it != s.processes.end() && it->second->running) {
        return failf("process already running: {}", name);
    }
    auto p = std::make_shared<ManagedProcess>();
    p->Name = name;
    p->command = command;
    p->args = args;
    p->env = env;
    p->parent = ctx;
    p->restart = restart;
    auto l = TRY(s.launch(*p));
    Shared::install(*p, l);
    if (auto it = s.processes.find(name); it != s.processes.end()) {
        // The replaced entry's child has exited; mark it so its monitor cannot restart it.
        it->second->stopping = true;
    }
    s.processes[name] = p;
    s.startTasks(p, l);
    return {};
}

Status ProcessManager::StartProcess(const Context& ctx, const std::string& name, const std::string& command,
                                    const std::vector<std::string>& args, bool restart) {
    return StartProcessWithEnv(ctx, name, command, args, {}, restart);
}

Status ProcessManager::StopProcess(const std::string& name) {
    auto& s = *shared_;
    std::lock_guard lk(s.mu);
    auto it = s.processes.find(name);
    // A kind, not just a text: callers for whom "not running" already means "stopped" test it.
    if (it == s.processes.end()) return fail(Error(fmt::format("process not found: {}", name), Errc::not_found));
    s.stopLocked(*it->second);
    s.processes.erase(it);
    return {};
}

void ProcessManager::StopAll() {
    auto& s = *shared_;
    std::lock_guard lk(s.mu);
    for (auto& [name, p] : s.processes) s.stopLocked(*p);
    s.processes.clear();
}

bool ProcessManager::IsRunning(const std::string& name) {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->processes.find(name);
    return it != shared_->processes.end() && it->second->running;
}

bool ProcessManager::Exists(const std::string& name) {
    std::lock_guard lk(shared_->mu);
    return shared_->processes.contains(name);
}

std::string ProcessManager::LastError(const std::string& name) {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->processes.find(name);
    return it == shared_->processes.end() ? std::string() : it->second->lastError;
}

std::vector<std::string> ProcessManager::ListProcesses() {
    std::lock_guard lk(shared_->mu);
    std::vector<std::string> names;
    for (auto& [name, p] : shared_->processes) names.push_back(name);
    return names;
}

void InstallEventPublisher::Publish(const Context&, const installer::Event& event) {
    if (emitter_) emitter_->Emit(channel_, nlohmann::json(event));
}

}  // namespace orvane
