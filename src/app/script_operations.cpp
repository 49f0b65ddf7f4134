/*
 * Binds the script calls to the script service: parsing, storing, voice assignment, generation and
 * subtitle export. Most forward their typed arguments directly. Regenerating a line accepts two
 * argument counts and so decodes the raw JSON itself, and the export adds a save dialog and a file
 * write.
 */
#include "app/app.h"
#include "system/files.h"

namespace orvane {

namespace {

// RegenerateScriptLine(scriptID, index) or RegenerateScriptLine(scriptID, index, text).
Result<shell::json> regenerateLine(service::ScriptService& s, const shell::json& args) {
    constexpr const char* kName = "RegenerateScriptLine";
    // Checked before any element is read, since the code below indexes args directly. An array of
    // one gives "expected 2 or 3 arguments, got 1"; a value that is not an array is reported as 0.
    if (!args.is_array() || args.size() < 2 || args.size() > 3)
        return failf("{}: expected 2 or 3 arguments, got {}", kName, args.is_array() ? args.size() : 0);
    auto scriptID = shell::detail::decodeArg<std::string>(args[0], 0);
    if (!scriptID) return failf("{}: {}", kName, scriptID.error().message());
    auto index = shell::detail::decodeArg<long long>(args[1], 1);
    if (!index) return failf("{}: {}", kName, index.error().message());
    std::optional<std::string> text;
    if (args.size() == 3) {
        // Decoded as an optional, so a third argument without a value reaches the service just as
        // a call with two arguments does.
        auto t = shell::detail::decodeArg<std::optional<std::string>>(args[2], 2);
        if (!t) return failf("{}: {}", kName, t.error().message());
        text = *t;
    }
    return shell::json(TRY(s.RegenerateScriptLine(*scriptID, *index, text)));
}

}  // namespace

void bindScriptOperations(App& app, shell::Bindings& b) {
    auto& s = app.services.scriptService;
    b.bind("ParseScript", [&s](std::string text, std::string format) { return s.Parse(text, format); });
    b.bind("CreateScript", [&s](std::string projectID, std::string name, std::string text, std::string format) {
        return s.CreateScript(projectID, name, text, format);
    });
    b.bind("ListScripts", [&s](std::string projectID) { return s.ListScripts(projectID); });
    b.bind("GetScript", [&s](std::string id) { return s.GetScript(id); });
    b.bind("DeleteScript", [&s](std::string id) { return s.DeleteScript(id); });
    b.bind("SetScriptVoice", [&s](std::string scriptID, std::string speaker, nlohmann::json voice) {
        return s.SetScriptVoice(scriptID, speaker, voice);
    });
    b.bind("GenerateScript", [&s](std::string scriptID) { return s.GenerateScript(scriptID); });
    // Uses add to receive the whole argument array, because a lambda with typed parameters has a
    // fixed number of them.
    b.add("RegenerateScriptLine", [&s](const shell::json& args) { return regenerateLine(s, args); });
    b.bind("ExportStorylineSubtitles", [&app, &s](std::string storylineID, std::string format) -> Status {
        // The subtitles are built before the dialog opens, so an error from the service is
        // returned without first asking for a file.
        auto text = TRY(s.Subtitles(storylineID, format));
        auto path = TRY(app.shell.dialogs().saveFile(shell::DialogOptions{.title = "Export Subtitles",
                                                                          .defaultFilename = "storyline." + format,
                                                                          .filters = {{"Subtitles", "*." + format}}}));
        // No path was chosen, so nothing is written and the call still succeeds.
        if (path.empty()) return {};
        return files::writeFileAtomic(path, text, 0644);
    });
}

}  // namespace orvane
