/*
 * Binds the storyline, track and clip calls to the storyline service. Nearly all forward their
 * arguments as they come, so checking ids, times and formats is left to the service. Only the
 * export does more, asking for a target path before it hands over the work.
 */
#include "app/app.h"

namespace orvane {

void bindStorylineOperations(App& app, shell::Bindings& b) {
    auto& s = app.services.storylineService;
    b.bind("CreateStoryline",
           [&s](std::string projectID, std::string name) { return s.CreateStoryline(projectID, name); });
    b.bind("ListStorylines", [&s](std::string projectID) { return s.ListStorylines(projectID); });
    b.bind("GetStoryline", [&s](std::string id) { return s.GetStoryline(id); });
    b.bind("DeleteStoryline", [&s](std::string id) { return s.DeleteStoryline(id); });
    b.bind("CreateStorylineTrack", [&s](std::string storylineID) { return s.CreateTrack(storylineID); });
    b.bind("DeleteStorylineTrack", [&s](std::string trackID) { return s.DeleteTrack(trackID); });
    b.bind("SetStorylineTrackMuted", [&s](std::string trackID, bool muted) { return s.SetTrackMuted(trackID, muted); });
    // Either id may be absent, and both are passed on as received; this layer does not choose
    // between them.
    b.bind("AddStorylineClip",
           [&s](std::string trackID, std::optional<std::string> audioID, std::optional<std::string> generatedID,
                double start, double duration) { return s.AddClip(trackID, audioID, generatedID, start, duration); });
    b.bind("UpdateStorylineClipPosition",
           [&s](std::string clipID, double start) { return s.UpdateClipPosition(clipID, start); });
    // Track and start travel in one call, so a move to another track needs no separate position
    // update.
    b.bind("UpdateStorylineClipTrackAndPosition", [&s](std::string clipID, std::string trackID, double start) {
        return s.UpdateClipTrackAndPosition(clipID, trackID, start);
    });
    b.bind("ExportStoryline", [&app](std::string id, std::string format) -> Status {
        // The format serves as the file extension too: "wav" suggests "storyline.wav" and filters
        // on "*.wav".
        auto path = TRY(app.shell.dialogs().saveFile(shell::DialogOptions{.title = "Export Storyline",
                                                                          .defaultFilename = "storyline." + format,
                                                                          .filters = {{"Audio", "*." + format}}}));
        // An empty path ends the call as a success before the export begins.
        if (path.empty()) return {};
        return app.services.storylineService.ExportStoryline(app.env, id, path, format);
    });
}

}  // namespace orvane
