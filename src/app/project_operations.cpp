#include "app/app.h"

namespace orvane {

namespace {
constexpr std::chrono::seconds kProjectJobsStopBound{30};
}

void bindProjectOperations(App& app, shell::Bindings& b) {
    auto& p = app.services.projectService;
    b.bind("CreateProject",
           [&p](std::string name, std::string description) { return p.CreateProject(name, description); });
    b.bind("ListProjects", [&p]() { return p.ListProjects(); });
    b.bind("GetProject", [&p](std::string id) { return p.GetProject(id); });
    // A job of the project must not write into it once it is gone (a running one would bring
    // its folder back, and the next start would register it as a recovered project).
    b.bind("DeleteProject", [&p, &q = app.machinery.queueService](std::string id) -> Status {
        TRY(q.CancelProjectJobs(id, kProjectJobsStopBound));
        return p.DeleteProject(id);
    });
}

}  // namespace orvane
