#pragma once
// The root under which every project has its own folder, and the fixed layout inside one.

#include <string>

#include "core/error.h"

namespace orvane {

class Workspace {
public:
    // The root is the absolute form of path (or path itself if that cannot be computed).
    static Workspace NewWorkspace(const std::string& path);

    const std::string& Root() const { return root_; }
    const std::string& ProjectsRoot() const { return root_; }

    // A stored project path: itself when absolute, else under the root.
    std::string ProjectPath(const std::string& projectPath) const;
    // The folder of a project id that came from outside (the front-end, a job payload). Only a
    // single folder name is accepted, so the result always lies directly inside the root.
    Result<std::string> ProjectDir(const std::string& projectID) const;

    Status EnsureWorkspace() const;
    // Creates audio/raw, audio/processed, generated/qwen and metadata; returns the folder.
    Result<std::string> EnsureProjectStructure(const std::string& projectPath) const;

private:
    std::string root_;
};

// True for a plain folder name: not empty, not "." or "..", no separator, no NUL.
bool isSingleFolderName(const std::string& name);

// The folders the application keeps in its data root: the AI runtime, the chunks of long
// generations, the saved voices, the books' files. In development mode the data root is the
// workspace root, so they lie beside the project folders and must never be taken for projects.
// "unknown" is the workspace folder where jobs without a project (a voice's sample) leave takes.
inline constexpr const char* kAppFolders[] = {"runtime", "scratch", "voices", "books", "unknown"};
bool isAppFolder(const std::string& name);

}  // namespace orvane
