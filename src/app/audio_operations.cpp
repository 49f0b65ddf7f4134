/*
 * Binds the operations on uploaded and generated audio, and builds the two adapters that let
 * browser uploads and save dialogs reach the services. An upload first asks for a staging folder,
 * then hands the path of the copied file to the store step, which ends in the same UploadAudio
 * call as the bound operation. Both download operations carry their own save callback.
 */
#include <filesystem>

#include "app/app.h"

namespace orvane {

shell::UploadHook uploadHookFor(App& app) {
    return {
        .stagingFolder = [&app](const std::string& projectID) -> Result<std::string> {
            // The temporary copy lives in the project folder, so only a project that exists
            // may receive one.
            TRY(app.services.projectService.GetProject(projectID));
            auto dir = TRY(app.workspace.ProjectDir(projectID));
            // With an error code the call does not throw, and a folder that already exists is not
            // an error.
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) return failf("create project directory {}: {}", dir, ec.message());
            return dir;
        },
        .store = [&app](const std::string& projectID, const std::string& path) -> Result<nlohmann::json> {
            auto stored = TRY(app.services.audioService.UploadAudio(projectID, path));
            return nlohmann::json(stored);
        },
    };
}

service::SaveDialog saveDialogFor(App& app) {
    return [&app](const service::SaveDialogRequest& r) -> Result<std::string> {
        shell::DialogOptions o{.title = r.title, .defaultFilename = r.defaultName, .filters = {}};
        for (const auto& [name, pattern] : r.filters) o.filters.push_back({name, pattern});
        // The dialog's answer goes back unchanged, including the empty path that means the user
        // cancelled.
        return app.shell.dialogs().saveFile(o);
    };
}

void bindAudioOperations(App& app, shell::Bindings& b) {
    auto& audio = app.services.audioService;
    auto& generated = app.services.generatedService;
    b.bind("UploadAudio",
           [&audio](std::string projectID, std::string source) { return audio.UploadAudio(projectID, source); });
    b.bind("ListAudio", [&audio](std::string projectID) { return audio.ListAudio(projectID); });
    b.bind("TrimAudio", [&audio](std::string id, double start, double end) { return audio.TrimAudio(id, start, end); });
    b.bind("CleanAudio", [&audio](std::string id, nlohmann::json options) -> Result<service::AudioFile> {
        // Options that cannot be read end the call here with their error, before CleanAudio
        // touches the audio.
        return audio.CleanAudio(id, TRY(service::readCleanOptions(options)));
    });
    b.bind("AnalyzeAudio", [&audio](std::string id) { return audio.AnalyzeAudio(id); });
    b.bind("DeleteAudio", [&audio](std::string id) { return audio.DeleteAudio(id); });
    // The save callback is built once, at binding time, and refers to app, so app must outlive the
    // bindings.
    b.bind("DownloadAudio", [&audio, save = saveDialogFor(app)](std::string id, std::string format) {
        return audio.Download(id, format, save);
    });
    b.bind("ListGenerated", [&generated](std::string projectID) { return generated.ListByProject(projectID); });
    b.bind("DeleteGenerated", [&generated](std::string id) { return generated.Delete(id); });
    b.bind("DownloadGenerated", [&generated, save = saveDialogFor(app)](std::string id, std::string format) {
        return generated.Download(id, format, save);
    });
}

}  // namespace orvane
