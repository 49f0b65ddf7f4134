#include "app/app.h"

namespace orvane {

void bindBackupOperations(App& app, shell::Bindings& b) {
    // True once the archive is written; false when the user cancels the save dialog, so that the
    // page does not report a backup that was never made.
    b.bind("ExportProjectBackup", [&app](std::string projectID) -> Result<bool> {
        auto project = TRY(app.services.projectService.GetProject(projectID));
        auto path = TRY(app.shell.dialogs().saveFile(shell::DialogOptions{.title = "Save Project Backup",
                                                                          .defaultFilename = project.Name + ".zip",
                                                                          .filters = {{"ZIP Archive", "*.zip"}}}));
        if (path.empty()) return false;
        if (auto s =
                app.services.backupService.ExportProject(app.workspace.ProjectPath(project.Path), project.ID, path);
            !s)
            return fail(s.error());
        app.shell.Emit("projects-updated", nullptr);
        return true;
    });
    b.bind("ImportProjectBackup", [&app]() -> Result<bool> {
        auto path = TRY(app.shell.dialogs().openFile(shell::DialogOptions{
            .title = "Import Project Backup", .defaultFilename = "", .filters = {{"ZIP Archive", "*.zip"}}}));
        if (path.empty()) return false;
        TRY(app.services.backupService.ImportProject(path, app.workspace.Root()));
        app.shell.Emit("projects-updated", nullptr);
        return true;
    });
}

}  // namespace orvane
