/*
 * Hands out the places where generation jobs run and keeps the books on who holds what. A job gets
 * its lease from Reserve or Acquire, may be shifted to another server by MoveAway, and gives its
 * slot back through Release. The counts, the leases, the queues and the set-aside times share one
 * mutex, and methods ending in Locked expect the caller to hold it. Waiting jobs sleep on one
 * condition variable and check their own turn whenever they wake.
 */
#include "jobs/locks/slot_pool.h"

#include <algorithm>

#include "jobs/job.h"

namespace orvane::jobs {

namespace {

constexpr std::pair<const char*, const char*> kModes[] = {
    {kTypeQwenCustom, "custom"},
    {kTypeQwenDesign, "design"},
    {kTypeQwenGenerate, "clone"},
};

}  // namespace

std::string modeOfJobType(const std::string& jobType) {
    for (auto [type, mode] : kModes)
        if (jobType == type) return mode;
    return {};
}

void SlotPool::Configure(Layout layout) {
    {
        std::lock_guard lk(mu_);
        layout_ = std::move(layout);
        // With a limit of 0 even an idle server would count as full, and jobs would wait forever.
        if (layout_.slotsPerServer < 1) layout_.slotsPerServer = 1;
    }
    // Waiting jobs must look at the new layout, and it may also have opened slots, hence the call
    // to freed().
    cv_.notify_all();
    freed();
}

bool SlotPool::Parallel() {
    std::lock_guard lk(mu_);
    return layout_.remote;
}

std::optional<std::string> SlotPool::pickLocked(const std::string& mode, const std::string& avoid) {
    auto it = layout_.servers.find(mode);
    if (it == layout_.servers.end()) return std::nullopt;
    auto now = Clock::now();
    std::optional<std::string> best;
    int bestBusy = 0;
    for (const auto& server : it->second) {
        if (server == avoid) continue;
        if (auto a = asideUntil_.find(server); a != asideUntil_.end() && a->second > now) continue;
        int busy = busy_[server];
        if (busy >= layout_.slotsPerServer) continue;
        // Strictly less, so a tie goes to the server listed first: with two slots each and loads
        // 2, 1, 1 the second server is picked.
        if (!best || busy < bestBusy) {
            best = server;
            bestBusy = busy;
        }
    }
    return best;
}

std::optional<SlotPool::Clock::time_point> SlotPool::earliestReturnLocked(const std::string& mode) {
    auto it = layout_.servers.find(mode);
    if (it == layout_.servers.end()) return std::nullopt;
    std::optional<Clock::time_point> t;
    auto now = Clock::now();
    for (const auto& server : it->second) {
        auto a = asideUntil_.find(server);
        if (a != asideUntil_.end() && a->second > now && (!t || a->second < *t)) t = a->second;
    }
    return t;
}

std::vector<std::string> SlotPool::Blocked() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    if (!layout_.remote) return out;
    for (auto [type, mode] : kModes) {
        // A mode without servers is not held back: its job fails at once and says why.
        if (!layout_.servers.contains(mode)) continue;
        // A free slot belongs to the jobs already queued for the mode, so the type counts as
        // blocked while anyone waits, even if a server has room.
        if (!waiting_[mode].empty() || !pickLocked(mode)) out.push_back(type);
    }
    return out;
}

bool SlotPool::Reserve(const std::string& jobID, const std::string& jobType) {
    std::lock_guard lk(mu_);
    std::string mode = modeOfJobType(jobType);
    if (!layout_.remote || mode.empty() || held_.contains(jobID) || !waiting_[mode].empty()) return false;
    auto server = pickLocked(mode);
    if (!server) return false;
    ++busy_[*server];
    held_[jobID] = Held{.lease = Lease{.server = *server}, .mode = mode};
    return true;
}

Result<Lease> SlotPool::Acquire(const Context& ctx, const std::string& jobID, const std::string& jobType) {
    std::string mode = modeOfJobType(jobType);
    {
        std::unique_lock lk(mu_);
        // A reserved job picks up its lease here, and a repeated call gets the same one without
        // taking a second slot.
        if (auto h = held_.find(jobID); h != held_.end()) return h->second.lease;
        if (layout_.remote && !mode.empty()) {
            if (!layout_.servers.contains(mode)) {
                auto why = layout_.missing.find(mode);
                return fail(why != layout_.missing.end() ? why->second : "no remote server for " + mode);
            }
            // Registered before the wait: a context that ends runs it at once, and it takes mu_.
            lk.unlock();
            // Locking and dropping mu_ before the notify closes a gap: a waiter has either not yet
            // tested ctx.done() or is already asleep, so the wake-up cannot fall between the two.
            auto wake = ctx.onCancel([this] {
                { std::lock_guard g(mu_); }
                cv_.notify_all();
            });
            lk.lock();
            // The reference outlives the waits because map entries do not move and no method
            // erases a queue.
            auto& queue = waiting_[mode];
            queue.push_back(jobID);
            for (;;) {
                if (ctx.done()) {
                    // Leaving the queue may put another job at its front, so the others are woken
                    // to check.
                    std::erase(queue, jobID);
                    lk.unlock();
                    cv_.notify_all();
                    return fail(ctx.err().value_or(errors::cancelled()));
                }
                // The layout may have changed while this job waited.
                if (!layout_.remote || !layout_.servers.contains(mode)) {
                    std::erase(queue, jobID);
                    lk.unlock();
                    cv_.notify_all();
                    // Starts over under the new layout, which leads to the local slot or to the
                    // missing-server error. The lock is released first because Acquire takes it
                    // again.
                    return Acquire(ctx, jobID, jobType);
                }
                // Jobs behind the front need not try: they would ask for the same mode and find
                // the same servers full.
                if (queue.front() == jobID) {
                    if (auto server = pickLocked(mode)) {
                        queue.pop_front();
                        ++busy_[*server];
                        held_[jobID] = Held{.lease = Lease{.server = *server}, .mode = mode};
                        lk.unlock();
                        cv_.notify_all();
                        return Lease{.server = *server};
                    }
                }
                // Servers set aside come back on their own: wake up then, not only on a release.
                if (auto back = earliestReturnLocked(mode))
                    cv_.wait_until(lk, *back);
                else
                    cv_.wait(lk);
            }
        }
    }
    // Waited for without mu_: Release needs mu_ to return the local token, so holding it here
    // would block the very job being waited for.
    TRY(local_.Acquire(ctx));
    std::lock_guard lk(mu_);
    held_[jobID] = Held{.lease = Lease{}, .mode = mode};
    return Lease{};
}

void SlotPool::Release(const std::string& jobID) {
    {
        std::lock_guard lk(mu_);
        auto h = held_.find(jobID);
        if (h == held_.end()) return;
        // The lease decides what is given back, not the current layout, so a job started before a
        // Configure returns the slot it took.
        if (h->second.lease.remote()) {
            auto& busy = busy_[h->second.lease.server];
            if (busy > 0) --busy;
        } else {
            local_.Release();
        }
        held_.erase(h);
    }
    // Wakes everyone, since jobs of all modes share cv_ and a single wake-up could go to one that
    // cannot use the slot.
    cv_.notify_all();
    freed();
}

std::optional<Lease> SlotPool::LeaseOf(const std::string& jobID) {
    std::lock_guard lk(mu_);
    auto h = held_.find(jobID);
    if (h == held_.end()) return std::nullopt;
    return h->second.lease;
}

void SlotPool::SetAside(const std::string& server, Clock::duration d) {
    std::lock_guard lk(mu_);
    asideUntil_[server] = Clock::now() + d;
}

bool SlotPool::SetAsideNow(const std::string& server) {
    std::lock_guard lk(mu_);
    auto a = asideUntil_.find(server);
    return a != asideUntil_.end() && a->second > Clock::now();
}

std::optional<Lease> SlotPool::MoveAway(const std::string& jobID, Clock::duration d) {
    std::optional<Lease> moved;
    {
        std::lock_guard lk(mu_);
        auto h = held_.find(jobID);
        if (h == held_.end() || !h->second.lease.remote()) return std::nullopt;
        std::string from = h->second.lease.server;
        // Set aside even when no other server is found below; the job then keeps its old lease.
        asideUntil_[from] = Clock::now() + d;
        auto to = pickLocked(h->second.mode, from);
        if (!to) {
            // Every other server is full: the retry goes to one that is not set aside anyway,
            // one request beyond its slots, rather than failing a job that another server can do.
            auto it = layout_.servers.find(h->second.mode);
            auto now = Clock::now();
            if (it != layout_.servers.end()) {
                for (const auto& s : it->second) {
                    auto a = asideUntil_.find(s);
                    if (s != from && (a == asideUntil_.end() || a->second <= now)) {
                        to = s;
                        break;
                    }
                }
            }
        }
        if (!to) return std::nullopt;
        // The slot moves with the job. With two slots per server and both A and B full, moving
        // from A leaves A at 1 and B at 3, and B takes no new job until two have left.
        if (busy_[from] > 0) --busy_[from];
        ++busy_[*to];
        // Updated in held_ itself, so that Release later lowers the count of the new server.
        h->second.lease.server = *to;
        moved = h->second.lease;
    }
    cv_.notify_all();
    return moved;
}

void SlotPool::OnFreed(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onFreed_ = std::move(fn);
}

void SlotPool::freed() {
    std::function<void()> fn;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock and called after it, so the callback may itself use the pool
        // without locking mu_ twice.
        fn = onFreed_;
    }
    if (fn) fn();
}

}  // namespace orvane::jobs
