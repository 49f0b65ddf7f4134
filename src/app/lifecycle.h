#pragma once
// The startup and shutdown hooks the shell runs, and the long-lived threads they start: the
// background bring-up (runtime, services, plugins, status snapshot) and the scheduler loop. Both
// threads belong to the lifecycle and are joined at shutdown, so that no component is destroyed
// under a running task.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "core/context.h"

namespace orvane {

// A thread that can be joined with a time bound.
class OwnedThread {
public:
    OwnedThread() = default;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    // Joins without a bound.
    ~OwnedThread();

    void start(std::string name, std::function<void()> fn);
    bool started() const { return thread_.joinable(); }
    // True when the thread has ended (or never started) within d; it is then joined.
    bool joinFor(std::chrono::steady_clock::duration d);
    const std::string& name() const { return name_; }

private:
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::string name_;
    std::shared_ptr<Done> done_;
    std::jthread thread_;
};

class Lifecycle {
public:
    struct Options {
        // How long shutdown waits for each thread to end.
        std::chrono::milliseconds joinBound{std::chrono::seconds(15)};
        // Called when a thread outlives its bound: the default flushes the outputs and leaves the
        // process at once, without running destructors that thread may still be using.
        std::function<void(const std::string& thread)> abandon;
    };

    explicit Lifecycle(App& app);
    Lifecycle(App& app, Options options);
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;
    // Ends what still runs, as a shutdown does.
    ~Lifecycle();

    // Stores the context, wires the publishers, starts the bring-up thread and returns at once.
    void onStartup(const Context& ctx);
    // Ends the scheduler, stops the AI services, and joins every thread within the bound.
    void onShutdown(const Context& ctx);

    // Waits up to d for the bring-up to end (tests and benchmarks).
    bool waitBroughtUp(std::chrono::steady_clock::duration d);

private:
    // The bring-up's steps, in order; each logs its own outcome.
    void bringUp(const Context& ctx);
    Status installRuntime(const Context& ctx);
    Status startServices(const Context& ctx);
    void announceServices(const Context& ctx);
    void holdJobs(const std::string& reason);
    void startScheduler();
    void join(OwnedThread& t);

    App& app_;
    Options options_;
    std::mutex mu_;
    bool shuttingDown_ = false;
    bool shutDown_ = false;
    // The bring-up's own scope (an installation in progress ends with it) and the scheduler's.
    CancelFunc endBringUp_;
    CancelFunc endScheduler_;
    std::optional<Context> schedulerCtx_;
    OwnedThread bringUp_;
    OwnedThread scheduler_;
};

}  // namespace orvane
