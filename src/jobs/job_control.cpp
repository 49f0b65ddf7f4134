/*
 * Maps registered jobs to their cancel functions and remembers requests that arrive too early. One
 * mutex guards both collections, so a request either finds the function or leaves a mark for
 * Register.
 */
#include "jobs/job_control.h"

namespace orvane::jobs {

void JobControl::Register(const std::string& jobID, CancelFunc cancel) {
    std::lock_guard lk(mu_);
    auto& slot = cancels_[jobID];
    slot = std::move(cancel);
    // Erasing uses the request up. The function runs with mu_ held, so it must not call back into
    // this class.
    if (pending_.erase(jobID) > 0 && slot) slot();
}

void JobControl::Remove(const std::string& jobID) {
    std::lock_guard lk(mu_);
    cancels_.erase(jobID);
    pending_.erase(jobID);
}

bool JobControl::Cancel(const std::string& jobID) {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(jobID);
    if (it == cancels_.end()) return false;
    if (it->second) it->second();
    return true;
}

bool JobControl::CancelWhenRegistered(const std::string& jobID) {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(jobID);
    if (it == cancels_.end()) {
        pending_.insert(jobID);
        return false;
    }
    if (it->second) it->second();
    return true;
}

bool JobControl::Waiting(const std::string& jobID) {
    std::lock_guard lk(mu_);
    return pending_.contains(jobID);
}

}  // namespace orvane::jobs
