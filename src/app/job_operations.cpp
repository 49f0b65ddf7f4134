/*
 * Binds the job calls to the queue service: three ways to submit speech, then cancel, retry, list
 * and logs. Two calls reach further, since a retry also needs the job context's scratch root and
 * the hold query asks the scheduler. The lambdas keep references into app, which must outlive the
 * bindings.
 */
#include "app/app.h"
#include "jobs/handlers/speech_scratch.h"

namespace orvane {

void bindJobOperations(App& app, shell::Bindings& b) {
    auto& q = app.machinery.queueService;
    b.bind("Qwen",
           [&q](std::string projectID, std::string title, std::string text, std::vector<std::string> speakerWavs,
                nlohmann::json settings) { return q.Qwen(projectID, title, text, speakerWavs, settings); });
    b.bind("QwenDesign", [&q](std::string projectID, std::string title, std::string text, nlohmann::json settings) {
        return q.QwenDesign(projectID, title, text, settings);
    });
    b.bind("QwenCustom", [&q](std::string projectID, std::string title, std::string text, nlohmann::json settings) {
        return q.QwenCustom(projectID, title, text, settings);
    });
    b.bind("CancelJob", [&q](std::string jobID) { return q.CancelJob(jobID); });
    // A long generation's retry starts from the chunks the failed job finished.
    b.bind("RetryJob", [&q, &app](std::string jobID) {
        const std::string& root = app.machinery.jobContext.ScratchRoot;
        // The queue service chooses when to call this and with which two names; only the root is
        // supplied here. It is captured by reference, so the callback is valid only as long as the
        // job context.
        return q.RetryJob(jobID, [&root](const std::string& from, const std::string& to) {
            return jobs::handlers::adoptScratch(root, from, to);
        });
    });
    b.bind("ListJobs", [&q](std::string status) { return q.ListJobs(status); });
    b.bind("GetJobLogs", [&q](std::string jobID) { return q.GetJobLogs(jobID); });
    // Why queued jobs wait (null while they run as usual).
    b.bind("GetQueueHold", [&app] {
        auto reason = app.machinery.scheduler.HoldReason();
        // Both arms are spelled out as JSON because a string and a null have no common type for
        // the conditional.
        return reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
    });
}

}  // namespace orvane
