/*
 * Turns project paths and ids into folders and creates the layout inside them. NewWorkspace fixes
 * the root once and the other methods only read it. ProjectPath passes an absolute path through,
 * while ProjectDir refuses anything but a single folder name before it joins.
 * EnsureProjectStructure builds on ProjectPath, so an absolute path gets its layout where it lies.
 */
#include "system/workspace.h"

#include <algorithm>
#include <filesystem>

#include "system/environment.h"
#include "system/files.h"

namespace fs = std::filesystem;

namespace orvane {

Workspace Workspace::NewWorkspace(const std::string& path) {
    Workspace w;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        w.root_ = path;
    } else {
        // Normalising keeps a slash at the end: "/data/x/../ws/" gives "/data/ws/", which the loop
        // below cuts to "/data/ws". A root of "/" stays as it is.
        w.root_ = abs.lexically_normal().string();
        while (w.root_.size() > 1 && w.root_.back() == '/') w.root_.pop_back();
    }
    return w;
}

std::string Workspace::ProjectPath(const std::string& projectPath) const {
    if (fs::path(projectPath).is_absolute()) return projectPath;
    return joinPath(root_, projectPath);
}

bool isSingleFolderName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; read as a C string, the literal would end
    // after the backslash.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool isAppFolder(const std::string& name) {
    return std::ranges::any_of(kAppFolders, [&name](const char* folder) { return name == folder; });
}

Result<std::string> Workspace::ProjectDir(const std::string& projectID) const {
    if (!isSingleFolderName(projectID)) return failf("invalid project id {:?}", projectID);
    return joinPath(root_, projectID);
}

Status Workspace::EnsureWorkspace() const { return makeDirs(root_); }

Result<std::string> Workspace::EnsureProjectStructure(const std::string& projectPath) const {
    std::string dir = ProjectPath(projectPath);
    for (auto [a, b] : {std::pair{"audio", "raw"}, {"audio", "processed"}, {"generated", "qwen"}, {"metadata", ""}}) {
        // An empty second name means a single level, as with metadata.
        std::string sub = *b ? joinPath(dir, a, b) : joinPath(dir, a);
        std::error_code ec = files::createFolders(sub);
        if (ec)
            return fail(Error(fmt::format("create project directory {}: {}", sub, ec.message()), Error(ec.message())));
    }
    return dir;
}

}  // namespace orvane
