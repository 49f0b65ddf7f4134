#include "app/app.h"

namespace orvane {

void bindProjectOperations(App& app, shell::Bindings& b) {
    auto& p = app.projectService;
    b.bind("CreateProject",
           [&p](std::string name, std::string description) { return p.CreateProject(name, description); });
    b.bind("ListProjects", [&p]() { return p.ListProjects(); });
    b.bind("GetProject", [&p](std::string id) { return p.GetProject(id); });
    b.bind("DeleteProject", [&p](std::string id) { return p.DeleteProject(id); });
}

}  // namespace orvane
