#pragma once
// Connects a cancel request to the job the worker is executing.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orvane::jobs {

class JobControl {
public:
    using CancelFunc = std::function<void()>;

    // Replaces an earlier function of the same job. A cancel that was requested for the job
    // before it got here (see CancelWhenRegistered) is delivered at once.
    void Register(const std::string& jobID, CancelFunc cancel);
    // Also forgets a cancel request still waiting for the job.
    void Remove(const std::string& jobID);
    // Calls the job's cancel function, still under the lock; false when the job is not executing.
    bool Cancel(const std::string& jobID);
    // Like Cancel, but when the job is not registered yet the request waits for Register. Meant
    // for a job that is already "running" in the database: the worker registers it shortly.
    // Returns true when the function was called now.
    bool CancelWhenRegistered(const std::string& jobID);
    // True while a cancel request waits for the job to register.
    bool Waiting(const std::string& jobID);

private:
    std::mutex mu_;
    std::map<std::string, CancelFunc> cancels_;
    std::set<std::string> pending_;
};

}  // namespace orvane::jobs
