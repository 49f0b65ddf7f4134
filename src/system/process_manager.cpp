#include "system/process_manager.h"

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/lines.h"
#include "core/log.h"

namespace orvane {

namespace {

// Longest line relayed as one; longer ones are relayed in pieces of this size so the pipe keeps
// draining and the child never blocks on a full pipe.
constexpr size_t kMaxLine = 65536;
constexpr auto kRestartDelay = std::chrono::seconds(2);
// How long the exit line waits for the child's last output. A grandchild that keeps the pipes
// open must not hold the exit back for ever.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Counts the relays of one child that have not reached the end of their pipe, so the exit line
// comes after everything the child wrote.
struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    int open = 2;

    void done() {
        std::lock_guard lk(mu);
        --open;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait_for(lk, kDrainLimit, [&] { return open == 0; });
    }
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

    // Relays outlive the manager; once it is gone their lines go nowhere instead of into a sink
    // whose owner may have ended.
    void say(std::string_view line) {
        std::lock_guard lk(sinkMu);
        if (sink) sink(line);
    }
    void silence() {
        std::lock_guard lk(sinkMu);
        sink = nullptr;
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

    static void relay(std::shared_ptr<Shared> self, std::string name, osexec::Fd fd, std::shared_ptr<Drain> drain) {
        lines::readLines(fd.get(), kMaxLine,
                         [&](std::string_view line) { self->say(fmt::format("[{}] {}", name, line)); });
        drain->done();
    }

    void startTasks(const std::shared_ptr<ManagedProcess>& p, Launched& l) {
        auto self = shared(this);
        std::thread(relay, self, p->Name, std::move(l.out), l.drain).detach();
        std::thread(relay, self, p->Name, std::move(l.err), l.drain).detach();
        std::thread(monitor, self, p, l.child, l.drain).detach();
    }

    static void install(ManagedProcess& p, Launched& l) {
        p.Cmd = l.child;
        p.cancel = l.cancel;
        p.killOnCancel = l.reg;
        p.running = true;
        p.stopping = false;
        p.lastError.clear();
    }

    static void monitor(std::shared_ptr<Shared> self, std::shared_ptr<ManagedProcess> p,
                        std::shared_ptr<osexec::Child> child, std::shared_ptr<Drain> drain) {
        osexec::ExitStatus st = child->wait();
        drain->wait();
        bool again = false;
        {
            std::lock_guard lk(self->mu);
            // Only the entry's current child speaks for it: an exit of a child that a restart or a
            // stop already replaced must not overwrite the newer state.
            if (p->Cmd == child) {
                p->running = false;
                if (!st.success()) {
                    p->lastError = st.text();
                    self->say(fmt::format("[process {}] exited with error: {}", p->Name, p->lastError));
                } else {
                    p->lastError.clear();
                    self->say(fmt::format("[process {}] exited", p->Name));
                }
                // A child whose owning scope has ended would be killed again the moment it started.
                again = p->restart && !p->stopping && !p->parent.done();
            }
        }
        if (!again) return;
        self->say(fmt::format("[process {}] restarting...", p->Name));
        std::this_thread::sleep_for(kRestartDelay);

        std::lock_guard lk(self->mu);
        auto it = self->processes.find(p->Name);
        if (it == self->processes.end() || it->second != p || p->stopping || p->parent.done()) return;
        auto l = self->launch(*p);
        if (!l) {
            self->say(fmt::format("[process {}] restart failed: {}", p->Name, l.error().message()));
            p->lastError = l.error().message();
            return;
        }
        install(*p, *l);
        self->startTasks(p, *l);
    }

    void stopLocked(ManagedProcess& p) {
        p.running = false;
        p.stopping = true;
        if (p.cancel) p.cancel();
        if (p.Cmd) p.Cmd->kill();
    }

    // The tasks keep the shared state alive on their own.
    std::weak_ptr<Shared> weakSelf;
    static std::shared_ptr<Shared> shared(Shared* s) { return s->weakSelf.lock(); }
};

ProcessManager::ProcessManager() : ProcessManager(LineSink{}) {}

ProcessManager::ProcessManager(LineSink sink) : shared_(std::make_shared<Shared>()) {
    shared_->sink = sink ? std::move(sink) : LineSink([](std::string_view line) { log::out(line); });
    shared_->weakSelf = shared_;
}

ProcessManager::~ProcessManager() {
    StopAll();
    shared_->silence();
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
