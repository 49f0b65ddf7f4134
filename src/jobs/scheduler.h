#pragma once
// Polls for queued jobs and runs them one at a time, oldest first, inside its own loop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/task_group.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/worker.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"

namespace orvane::jobs {

inline constexpr std::chrono::seconds kPollInterval{2};

class Scheduler {
public:
    Scheduler(repository::Job& jobRepo, repository::JobLog& jobLogRepo, Dispatcher& dispatcher,
              std::chrono::steady_clock::duration pollInterval)
        : jobRepo_(jobRepo), jobLogRepo_(jobLogRepo), dispatcher_(dispatcher), pollInterval_(pollInterval) {}

    // Runs the poll loop until ctx ends; a job running then is cancelled through its context and
    // finishes before this returns.
    void Start(const Context& ctx);
    // One poll: claims the oldest queued job and runs it to its end. True when a job was claimed.
    bool tick(const Context& ctx);
    // Asks the loop to poll now instead of at its next period. Cheap; safe from any thread.
    void Wake();
    // While held the loop claims nothing and queued jobs wait, for the reason given, until
    // released() answers true at a poll (Wake makes it look at once).
    void Hold(std::string reason, std::function<bool()> released);
    // Why queued jobs wait, while they do.
    std::optional<std::string> HoldReason();
    // Waits up to d for a running loop to return; true when no loop runs (any more).
    bool WaitStopped(std::chrono::steady_clock::duration d);
    // While the pool sends jobs to remote servers, jobs run side by side, one per free slot, and
    // a job waits in the queue while its mode has none. Set before Start.
    void SetSlots(SlotPool* slots);
    // Runs admit while no claim can happen, so a job that admit creates and announces is never
    // started (and announced as such) before its own creation is heard.
    void Admit(const std::function<void()>& admit);

private:
    // Blocks until the next period, a wake-up or the end of ctx; false on the end of ctx.
    bool waitForPoll(const Context& ctx, std::chrono::steady_clock::time_point& next);
    // True while a hold lasts; ends the hold when it is released.
    bool held();
    // One claim: run in this loop, or on a task of its own while the pool runs jobs side by side.
    bool step(const Context& ctx);
    bool tickParallel(const Context& ctx);
    // Claims the oldest queued job of a type not in skip. False when none was claimed (a failed
    // claim, a busy database say, is retried at the next poll). A claimed job whose payload does
    // not decode is failed here and leaves job empty.
    bool claim(const std::vector<std::string>& skip, std::optional<Job>& job);

    repository::Job& jobRepo_;
    repository::JobLog& jobLogRepo_;
    Dispatcher& dispatcher_;
    std::chrono::steady_clock::duration pollInterval_;

    std::mutex mu_;
    std::mutex admitMu_;
    std::condition_variable cv_;
    bool wakePending_ = false;
    int running_ = 0;
    std::optional<std::string> holdReason_;
    std::function<bool()> released_;
    SlotPool* slots_ = nullptr;
    // Jobs running beside the loop; joined before Start returns.
    TaskGroup runningJobs_;
};

}  // namespace orvane::jobs
