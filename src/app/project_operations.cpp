#include <filesystem>

#include "app/app.h"
#include "core/log.h"
#include "jobs/handlers/speech_scratch.h"
#include "system/workspace.h"

namespace orvane {

namespace {

constexpr std::chrono::seconds kProjectJobsStopBound{30};

void removeJobScratch(const std::string& root, const std::vector<std::string>& jobIDs) {
    if (root.empty()) return;
    for (const auto& id : jobIDs) {
        if (!isSingleFolderName(id)) continue;
        std::error_code ec;
        std::filesystem::remove_all(jobs::handlers::scratchFolder(root, id), ec);
        if (ec) log::printf("removing the chunks of job {}: {}", id, ec.message());
    }
}

}  // namespace

void bindProjectOperations(App& app, shell::Bindings& b) {
    auto& p = app.services.projectService;
    b.bind("CreateProject",
           [&p](std::string name, std::string description) { return p.CreateProject(name, description); });
    b.bind("ListProjects", [&p]() { return p.ListProjects(); });
    b.bind("GetProject", [&p](std::string id) { return p.GetProject(id); });
    // A job of the project must not write into it once it is gone (a running one would bring
    // its folder back, and the next start would register it as a recovered project).
    b.bind("DeleteProject", [&p, &q = app.machinery.queueService, &app](std::string id) -> Status {
        TRY(q.CancelProjectJobs(id, kProjectJobsStopBound));
        // Read before the row's cascade removes the jobs.
        auto jobIDs = TRY(q.ProjectJobIDs(id));
        TRY(p.DeleteProject(id));
        // No job of the project can be retried any more, so the chunks kept for a retry go now
        // rather than at a start a week later. The project is gone either way: a folder that
        // stays is only logged, and that later start removes it.
        removeJobScratch(app.machinery.jobContext.ScratchRoot, jobIDs);
        return {};
    });
}

}  // namespace orvane
