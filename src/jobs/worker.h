#pragma once
// Runs one claimed job to its end: handler lookup, cancel registration, the GPU lock, the
// handler, and the stored and published outcome.

#include <string>

#include "core/context.h"
#include "jobs/handler.h"
#include "jobs/job.h"
#include "jobs/job_context.h"

namespace orvane::jobs {

class Worker {
public:
    Worker(int id, HandlerRegistry handlers, JobContext& jc) : id_(id), handlers_(std::move(handlers)), jc_(jc) {}

    // Returns when the job has a final state. Outcomes are stored and published, not returned.
    void Execute(const Context& ctx, const Job& job);
    // For a claimed job that ended before it could run (its row did not decode): a cancel
    // request waiting for it would otherwise wait for ever.
    void Forget(const std::string& jobID);
    int ID() const { return id_; }

private:
    void log(const Job& job, const std::string& message);
    void publish(const Job& job, const char* type, const char* status, int progress, const std::string& message);
    void endCancelled(const Job& job, const std::string& line);
    void endFailed(const Job& job, const std::string& line, const std::string& stored, const std::string& message);
    Status runHandler(JobHandler& h, const Context& jobCtx, const Job& job);

    int id_;
    HandlerRegistry handlers_;
    JobContext& jc_;
};

// Hands every claimed job to the one worker, synchronously.
class Dispatcher {
public:
    explicit Dispatcher(Worker& worker) : worker_(worker) {}
    void Dispatch(const Context& ctx, const Job& job) { worker_.Execute(ctx, job); }
    void Forget(const std::string& jobID) { worker_.Forget(jobID); }

private:
    Worker& worker_;
};

}  // namespace orvane::jobs
