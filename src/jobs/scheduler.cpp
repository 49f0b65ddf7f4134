#include "jobs/scheduler.h"

#include "core/log.h"

#include "jobs/job.h"

namespace orvane::jobs {

bool Scheduler::claim(const std::vector<std::string>& skip, std::optional<Job>& job) {
    auto claimed = [&] {
        std::lock_guard lock(admitMu_);
        return jobRepo_.ClaimNextQueuedJob(skip);
    }();
    if (!claimed || !claimed->has_value()) return false;
    const repository::JobRecord& record = **claimed;

    (void)jobLogRepo_.Append(record.ID, "Job claimed by scheduler");
    auto decoded = FromRecord(record);
    if (!decoded) {
        (void)jobLogRepo_.Append(record.ID, "Invalid payload: " + decoded.error().message());
        (void)jobRepo_.SetFailed(record.ID, decoded.error().message());
        dispatcher_.Forget(record.ID);
        return true;
    }
    job = std::move(*decoded);
    return true;
}

bool Scheduler::tick(const Context& ctx) {
    std::optional<Job> job;
    if (!claim({}, job)) return false;
    if (job) dispatcher_.Dispatch(ctx, *job);
    return true;
}

void Scheduler::Admit(const std::function<void()>& admit) {
    std::lock_guard lock(admitMu_);
    admit();
}

void Scheduler::SetSlots(SlotPool* slots) {
    slots_ = slots;
    if (slots_) slots_->OnFreed([this] { Wake(); });
}

bool Scheduler::step(const Context& ctx) {
    if (!slots_ || !slots_->Parallel()) return tick(ctx);
    return tickParallel(ctx);
}

bool Scheduler::tickParallel(const Context& ctx) {
    std::optional<Job> job;
    if (!claim(slots_->Blocked(), job)) return false;
    if (!job) return true;
    // Taken here, before the next claim looks at the free slots; the worker finds it.
    (void)slots_->Reserve(job->ID, job->Type);
    runningJobs_.spawn([this, ctx, job = std::move(*job)] {
        dispatcher_.Dispatch(ctx, job);
        // A job that ended before it reached its slot (no handler for its type) must not keep
        // the one reserved for it.
        slots_->Release(job.ID);
        Wake();
    });
    return true;
}

void Scheduler::Wake() {
    {
        std::lock_guard lk(mu_);
        wakePending_ = true;
    }
    cv_.notify_all();
}

bool Scheduler::waitForPoll(const Context& ctx, std::chrono::steady_clock::time_point& next) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, next, [&] { return wakePending_ || ctx.done(); });
    if (ctx.done()) return false;
    wakePending_ = false;
    // Like a ticker that keeps at most one tick: periods missed while a job ran collapse into the
    // poll that happens now, and the rhythm resumes from there.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += pollInterval_;
    return true;
}

void Scheduler::Start(const Context& ctx) {
    {
        std::lock_guard lk(mu_);
        ++running_;
    }
    auto wake = ctx.onCancel([this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
    });
    auto next = std::chrono::steady_clock::now() + pollInterval_;
    while (waitForPoll(ctx, next)) {
        if (held()) continue;
        // After a job, look again at once: jobs queued meanwhile run back to back instead of
        // one per poll period.
        while (!ctx.done() && step(ctx)) {}
    }
    runningJobs_.joinAll();
    {
        std::lock_guard lk(mu_);
        --running_;
    }
    cv_.notify_all();
}

void Scheduler::Hold(std::string reason, std::function<bool()> released) {
    std::lock_guard lk(mu_);
    holdReason_ = std::move(reason);
    released_ = std::move(released);
}

std::optional<std::string> Scheduler::HoldReason() {
    std::lock_guard lk(mu_);
    return holdReason_;
}

bool Scheduler::held() {
    std::function<bool()> released;
    {
        std::lock_guard lk(mu_);
        if (!holdReason_) return false;
        released = released_;
    }
    if (released && !released()) return true;
    std::lock_guard lk(mu_);
    log::outf("jobs no longer wait: {}", *holdReason_);
    holdReason_.reset();
    released_ = nullptr;
    return false;
}

bool Scheduler::WaitStopped(std::chrono::steady_clock::duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

}  // namespace orvane::jobs
