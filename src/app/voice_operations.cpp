/*
 * Connects named voice operations to the voice service. The plain operations pass their arguments
 * straight to the service and return its result. Export and import put a file dialog in between:
 * the chosen path goes to the service, and an empty path, meaning the user cancelled, ends the
 * call before any archive is written or read.
 */
#include "app/app.h"

namespace orvane {

namespace {

// A file name for the save dialog: the voice's name without what a file system refuses.
std::string archiveName(const std::string& voiceName) {
    std::string out;
    // Bytes of multi-byte UTF-8 characters never equal these ASCII ones, so accented names pass
    // unchanged. "a/b: c" becomes "a_b_ c.zip", and an empty name becomes "voice.zip".
    for (char c : voiceName) out += (c == '/' || c == '\\' || c == ':' || c == '\0') ? '_' : c;
    return (out.empty() ? std::string("voice") : out) + ".zip";
}

}  // namespace

void bindVoiceOperations(App& app, shell::Bindings& b) {
    // The lambdas keep references to the service and to app, so both must outlive the bindings.
    auto& v = app.services.voiceService;
    b.bind("ListVoices", [&v] { return v.ListVoices(); });
    b.bind("GetVoice", [&v](std::string id) { return v.GetVoice(id); });
    b.bind("CreateVoice", [&v](nlohmann::json fields) { return v.CreateVoice(fields); });
    b.bind("UpdateVoice", [&v](std::string id, nlohmann::json fields) { return v.UpdateVoice(id, fields); });
    b.bind("DeleteVoice", [&v](std::string id) { return v.DeleteVoice(id); });
    b.bind("SaveVoiceFromGenerated",
           [&v](std::string generatedID, std::string name) { return v.SaveVoiceFromGenerated(generatedID, name); });
    b.bind("PreviewVoice", [&v](std::string id, std::string text) { return v.PreviewVoice(id, text); });
    // Four strings in a row: the compiler will not notice two of them swapped, so keep this order
    // in step with the service's.
    b.bind("GenerateWithVoice",
           [&v](std::string projectID, std::string voiceID, std::string title, std::string text,
                nlohmann::json settings) { return v.GenerateWithVoice(projectID, voiceID, title, text, settings); });
    // False when the user cancels the dialog, so that the page reports no export.
    b.bind("ExportVoice", [&app, &v](std::string id) -> Result<bool> {
        // Looked up before the dialog opens, because the suggested file name is built from the
        // voice's name.
        auto voice = TRY(v.GetVoice(id));
        auto path = TRY(app.shell.dialogs().saveFile(shell::DialogOptions{.title = "Export Voice",
                                                                          .defaultFilename = archiveName(voice.Name),
                                                                          .filters = {{"Voice archive", "*.zip"}}}));
        if (path.empty()) return false;
        TRY(v.ExportVoice(id, path));
        return true;
    });
    // Null when the user cancels the dialog.
    b.bind("ImportVoice", [&app, &v]() -> Result<nlohmann::json> {
        auto path = TRY(app.shell.dialogs().openFile(shell::DialogOptions{
            .title = "Import Voice", .defaultFilename = "", .filters = {{"Voice archive", "*.zip"}}}));
        if (path.empty()) return nlohmann::json(nullptr);
        auto voice = TRY(v.ImportVoice(path));
        return nlohmann::json(voice);
    });
}

}  // namespace orvane
