#pragma once
// What the worker calls to do a job's actual work.

#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "jobs/job.h"
#include "jobs/job_context.h"

namespace orvane::jobs {

class JobHandler {
public:
    virtual ~JobHandler() = default;
    // ctx is the job's own cancellation scope: pass it to every blocking call.
    virtual Status Handle(const Context& ctx, JobContext& jc, const Job& job) = 0;
    virtual std::string Type() const = 0;
};

// A handler that may need the GPU lock while it runs.
class GPUJobHandler : public JobHandler {
public:
    virtual bool RequiresGPU() const = 0;
};

// Job type to handler. The handlers are owned elsewhere and live for the whole process.
using HandlerRegistry = std::map<std::string, JobHandler*>;

}  // namespace orvane::jobs
