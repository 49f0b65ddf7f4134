#pragma once
// Projects: one row plus one folder in the workspace each.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/project_repository.h"
#include "system/workspace.h"

namespace orvane::service {

struct ProjectData {
    std::string ID;
    std::string Name;
    std::string Path;
    std::string Description;
    std::string CreatedAt;
};

// {"id","name","path","description","created_at"}
void to_json(nlohmann::json& j, const ProjectData& p);

class Project {
public:
    Project(repository::Project& repo, const Workspace& workspace) : repo_(repo), workspace_(workspace) {}

    Result<ProjectData> CreateProject(const std::string& name, const std::string& description);
    // Newest first; empty (never null) without projects.
    Result<std::vector<ProjectData>> ListProjects();
    // "project not found: <cause>" on any error.
    Result<ProjectData> GetProject(const std::string& id);
    // Folder first, then the row (which cascades to the project's media, storylines and jobs).
    Status DeleteProject(const std::string& id);
    // Registers folders of the workspace root that have no row (the application's own folders
    // and files skipped).
    Status SyncWorkspaceProjects();

private:
    Status removeProjectFolder(const std::string& path);
    repository::Project& repo_;
    const Workspace& workspace_;
};

}  // namespace orvane::service
