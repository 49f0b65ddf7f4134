#pragma once
// The places a generation job can run, each with a number of slots. The local service is one
// slot shared by every job (the GPU lock); a remote server has as many slots as the user allows
// per server, and serves the generation modes whose server lists name it. A job holds its slot,
// and with it its server, from its start to its end, so every request of one job (the chunks of
// a long text, too) goes to one server, in order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "jobs/locks/gpu_lock.h"

namespace orvane::jobs {

// The generation mode a job type belongs to: "custom", "design" or "clone"; empty for others.
std::string modeOfJobType(const std::string& jobType);

struct Lease {
    std::string server;  // base URL; empty for the local service
    bool remote() const { return !server.empty(); }
};

class SlotPool {
public:
    using Clock = std::chrono::steady_clock;

    struct Layout {
        // Off: every job takes the local slot.
        bool remote = false;
        // mode -> base URLs. A server named by several modes has one set of slots for all.
        std::map<std::string, std::vector<std::string>> servers;
        int slotsPerServer = 2;
        // Why a mode without servers cannot run, by mode.
        std::map<std::string, std::string> missing;
    };

    explicit SlotPool(GPULock& local) : local_(local) {}
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // Takes effect for jobs that start afterwards; running jobs keep their slots.
    void Configure(Layout layout);
    // True while remote servers take the jobs, so that several may run side by side.
    bool Parallel();
    // Job types whose mode has no free slot now: the scheduler leaves them queued.
    std::vector<std::string> Blocked();
    // Takes a free slot for the job at once, if there is one (the scheduler, at the claim).
    bool Reserve(const std::string& jobID, const std::string& jobType);
    // The job's slot: the one reserved for it, else the first that frees up for its mode, in
    // the order jobs asked (cancellable). Jobs of no mode take the local slot.
    Result<Lease> Acquire(const Context& ctx, const std::string& jobID, const std::string& jobType);
    void Release(const std::string& jobID);
    std::optional<Lease> LeaseOf(const std::string& jobID);
    // The job's server failed: it is set aside for d, and the job moves to another server of
    // its mode that is not set aside (a free slot preferred). Nothing when there is none.
    std::optional<Lease> MoveAway(const std::string& jobID, Clock::duration d);
    // Sets a server aside without a job (a failed transcription request).
    void SetAside(const std::string& server, Clock::duration d);
    bool SetAsideNow(const std::string& server);
    // Called, outside the lock, whenever a slot frees up.
    void OnFreed(std::function<void()> fn);

private:
    struct Held {
        Lease lease;
        std::string mode;
    };
    // A server of mode with a free slot that is not set aside, least busy first.
    std::optional<std::string> pickLocked(const std::string& mode, const std::string& avoid = {});
    std::optional<Clock::time_point> earliestReturnLocked(const std::string& mode);
    void freed();

    GPULock& local_;
    std::mutex mu_;
    std::condition_variable cv_;
    Layout layout_;
    std::map<std::string, int> busy_;                         // server -> slots taken
    std::map<std::string, Clock::time_point> asideUntil_;     // server -> back in use
    std::map<std::string, Held> held_;                        // job -> its slot
    std::map<std::string, std::deque<std::string>> waiting_;  // mode -> jobs waiting, in order
    std::function<void()> onFreed_;
};

}  // namespace orvane::jobs
