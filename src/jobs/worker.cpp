#include "jobs/worker.h"

#include <exception>

#include <fmt/format.h>

namespace orvane::jobs {

namespace {

bool isCancellation(const Error& err, const Context& jobCtx) {
    if (err.is(Errc::cancelled)) return true;
    auto reason = jobCtx.err();
    return reason && reason->is(Errc::cancelled);
}

}  // namespace

void Worker::log(const Job& job, const std::string& message) {
    (void)jc_.JobLogRepo.Append(job.ID, message);
}

void Worker::publish(const Job& job, const char* type, const char* status, int progress, const std::string& message) {
    jc_.Publish(JobEvent{.Type = type, .JobID = job.ID, .State = status, .Progress = progress, .Message = message});
}

void Worker::endCancelled(const Job& job, const std::string& line) {
    log(job, line);
    (void)jc_.JobRepo.SetCancelled(job.ID);
    publish(job, "job_cancelled", kStatusCancelled, 0, "Job cancelled");
}

void Worker::endFailed(const Job& job, const std::string& line, const std::string& stored, const std::string& message) {
    log(job, line);
    (void)jc_.JobRepo.SetFailed(job.ID, stored);
    publish(job, "job_failed", kStatusFailed, 0, message);
}

void Worker::Forget(const std::string& jobID) {
    jc_.Controls.Remove(jobID);
}

// No exception may take the scheduler down with it: a throwing handler fails its job only.
Status Worker::runHandler(JobHandler& h, const Context& jobCtx, const Job& job) {
    try {
        return h.Handle(jobCtx, jc_, job);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("handler raised an unknown exception");
    }
}

void Worker::Execute(const Context& ctx, const Job& job) {
    auto found = handlers_.find(job.Type);
    if (found == handlers_.end() || found->second == nullptr) {
        endFailed(job, "Unknown job type: " + job.Type, "unknown job type: " + job.Type,
                  "Unknown job type: " + job.Type);
        // After the failed state is stored: a cancel that looks at the row after this sees the
        // end and does not wait, one that looked before is dropped here.
        Forget(job.ID);
        return;
    }
    JobHandler& handler = *found->second;

    auto [jobCtx, cancel] = Context::withCancel(ctx);
    jc_.Controls.Register(job.ID, cancel);
    log(job, fmt::format("Worker {} started job {}", id_, job.ID));
    publish(job, "job_started", kStatusRunning, 0, fmt::format("Worker {} started job", id_));

    bool holdsGPU = false;
    Lease lease;
    // The job's cancel entry goes before the last event, so whoever sees that event finds the
    // job fully ended.
    auto finish = [&] {
        jc_.Controls.Remove(job.ID);
        cancel();
        if (holdsGPU) {
            jc_.Slots.Release(job.ID);
            log(job, lease.remote() ? "Slot on " + lease.server + " released" : std::string("GPU lock released"));
            // No status: the final status already announced stays the job's status.
            publish(job, "job_progress", "", 0, "GPU released");
        }
    };

    auto* gpuHandler = dynamic_cast<GPUJobHandler*>(&handler);
    if (gpuHandler && gpuHandler->RequiresGPU()) {
        log(job, "Waiting for GPU lock");
        publish(job, "job_progress", kStatusRunning, 0, "Waiting for GPU");
        Status acquired;
        if (auto taken = jc_.Slots.Acquire(jobCtx, job.ID, job.Type))
            lease = *taken;
        else
            acquired = fail(taken.error());
        if (!acquired) {
            if (acquired.error().is(Errc::cancelled)) {
                endCancelled(job, "Job cancelled while waiting for GPU");
            } else {
                std::string text = "Failed to acquire GPU lock: " + acquired.error().message();
                endFailed(job, text, acquired.error().message(), text);
            }
            finish();
            return;
        }
        holdsGPU = true;
        log(job, lease.remote() ? "Slot acquired on " + lease.server : std::string("GPU lock acquired"));
        publish(job, "job_progress", kStatusRunning, 0, "GPU acquired");
    }

    Status outcome = runHandler(handler, jobCtx, job);
    if (!outcome) {
        const Error& err = outcome.error();
        if (isCancellation(err, jobCtx))
            endCancelled(job, "Job cancelled");
        else
            endFailed(job, "Job failed: " + err.message(), err.message(), err.message());
    } else {
        log(job, "Job completed");
        // Stored before it is announced: a page that reloads the job on the event reads
        // "completed", never "running".
        (void)jc_.JobRepo.SetCompleted(job.ID, nlohmann::json{{"status", "ok"}});
        publish(job, "job_completed", kStatusCompleted, 100, "Job completed");
    }
    finish();
}

}  // namespace orvane::jobs
