#include "service/project_service.h"

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "core/uuid.h"
#include "system/environment.h"

namespace fs = std::filesystem;

namespace orvane::service {

void to_json(nlohmann::json& j, const ProjectData& p) {
    j = nlohmann::json{
        {"id", p.ID}, {"name", p.Name}, {"path", p.Path}, {"description", p.Description}, {"created_at", p.CreatedAt}};
}

namespace {

ProjectData toData(const repository::ProjectRow& r) { return {r.ID, r.Name, r.Path, r.Description, r.CreatedAt}; }

constexpr const char* kRecoveredDescription = "Recovered project";

}  // namespace

Result<ProjectData> Project::CreateProject(const std::string& name, const std::string& description) {
    std::string id = newUUID();
    auto dir = TRY(workspace_.EnsureProjectStructure(id));
    TRY(repo_.Create(id, name, dir, description));
    auto row = TRY(repo_.GetByID(id));
    return toData(row);
}

Result<std::vector<ProjectData>> Project::ListProjects() {
    auto rows = TRY(repo_.List());
    std::vector<ProjectData> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(toData(r));
    return out;
}

Result<ProjectData> Project::GetProject(const std::string& id) {
    auto row = repo_.GetByID(id);
    if (!row) return failWrap(row.error(), "project not found");
    return toData(*row);
}

// Only folders inside the workspace are ours to remove: a damaged or hand-edited row must never
// turn a project delete into the removal of the workspace, a folder above it, or anything else.
Status Project::removeProjectFolder(const std::string& stored) {
    std::string path = workspace_.ProjectPath(stored);
    fs::path p = fs::path(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    auto rel = p.lexically_relative(fs::path(workspace_.Root()).lexically_normal());
    bool inside = !stored.empty() && !rel.empty() && *rel.begin() != ".." && rel != ".";
    if (!inside)
        return fail(Error(fmt::format("failed removing project folder: {:?} is not inside the workspace", path)));
    // A row an earlier start made for one of the application's own folders: the row goes, the
    // folder (the runtime, the chunks of other jobs) stays.
    if (p.parent_path() == fs::path(workspace_.Root()).lexically_normal() && isAppFolder(p.filename().string())) {
        log::printf("Project {} was the application's folder {}; the folder is kept", stored, path);
        return {};
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(Error(fmt::format("failed removing project folder: remove {}: {}", path, ec.message()),
                          Error(ec.message())));
    return {};
}

Status Project::DeleteProject(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    TRY(removeProjectFolder(row.Path));
    return repo_.Delete(id);
}

Status Project::SyncWorkspaceProjects() {
    const std::string& root = workspace_.Root();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(*it);
    if (ec) return failf("open {}: {}", root, ec.message());
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });

    for (const auto& e : entries) {
        std::error_code sec;
        // A symlink to a folder is not a project folder of ours.
        if (!e.is_directory(sec) || e.is_symlink(sec)) continue;
        std::string name = e.path().filename().string();
        if (isAppFolder(name)) continue;
        std::string path = joinPath(root, name);
        auto found = repo_.GetByPath(path);
        if (found) continue;
        if (!found.error().is(Errc::not_found)) return fail(found.error());
        log::out("Registering project from filesystem: " + name);
        TRY(repo_.Create(name, name, path, kRecoveredDescription));
    }
    return {};
}

}  // namespace orvane::service
