#pragma once
// SQL over storylines, their tracks and clips, plus the few lookups in projects, audio_files and
// generated_audio that clip titles and the export need.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

struct Storyline {
    std::string ID;
    std::string ProjectID;
    std::string Name;
};

struct StorylineTrack {
    std::string ID;
    std::string StorylineID;
    long long Position = 0;
    bool Muted = false;
};

struct StorylineClip {
    std::string ID;
    std::string TrackID;
    std::optional<std::string> AudioID;
    std::optional<std::string> GeneratedID;
    double Start = 0;
    double Duration = 0;
};

// Lists without rows come back absent (nullopt), not empty. Errors are the driver's, unchanged.
class StorylineRepository {
public:
    explicit StorylineRepository(db::Database& db) : db_(db) {}

    Status CreateStoryline(const std::string& id, const std::string& projectID, const std::string& name);
    // Newest first, the later insert first within one second.
    Result<std::optional<std::vector<Storyline>>> ListByProject(const std::string& projectID);
    // errors::notFound() when there is no such row.
    Result<Storyline> GetStoryline(const std::string& id);
    // Its tracks and their clips go with it.
    Status DeleteStoryline(const std::string& id);
    Result<bool> StorylineExists(const std::string& id);

    Status CreateTrack(const std::string& id, const std::string& storylineID, long long position);
    // Ascending position (insertion order among equal positions).
    Result<std::optional<std::vector<StorylineTrack>>> ListTracks(const std::string& storylineID);
    Status DeleteTrack(const std::string& id);
    Result<bool> TrackExists(const std::string& id);
    // "track not found: ID" for an unknown track.
    Status SetTrackMuted(const std::string& id, bool muted);

    Status CreateClip(const std::string& id, const std::string& trackID, const std::optional<std::string>& audioID,
                      const std::optional<std::string>& generatedID, double start, double duration);
    // In no particular order.
    Result<std::optional<std::vector<StorylineClip>>> ListClips(const std::string& trackID);
    // errors::notFound() when there is no such clip.
    Result<StorylineClip> GetClip(const std::string& id);
    Status DeleteClip(const std::string& id);
    // Moves the clips by delta seconds in one statement; a clip that would start before 0 starts
    // at 0. Unknown ids are skipped.
    Status MoveClips(const std::vector<std::string>& clipIDs, double delta);
    Status UpdateClipPosition(const std::string& clipID, double start);
    // The clips that play the take generatedID after it went from before to after seconds long: a
    // clip that played all of it (at least before - slack) plays all of the new one; a clip that
    // played its beginning keeps it, cut at the new end.
    Status FitClipsToTake(const std::string& generatedID, double before, double after, double slack);
    Status UpdateClipTrackAndPosition(const std::string& clipID, const std::string& trackID, double start);

    // Single-text lookups: on any error (errors::notFound() included) the text is empty.
    Result<std::string> GetAudioTitle(const std::string& audioID);
    // A NULL title is an error of the read.
    Result<std::string> GetGeneratedTitle(const std::string& generatedID);
    // As stored: absolute, or relative to the workspace root.
    Result<std::string> GetProjectPath(const std::string& projectID);
    Result<std::string> GetAudioPath(const std::string& audioID);
    Result<std::string> GetGeneratedPath(const std::string& generatedID);

    // Reads every storyline, track and clip of the project as the lists above do, on a
    // connection the caller holds (an import's check before it commits), and also requires
    // what the editor and the export take for granted: positions stored as integers, muted as
    // 0 or 1, clip start and duration as finite numbers. Errors name the table and the row.
    static Status ReadBackProject(db::Conn& c, const std::string& projectID);

private:
    Status exec(std::string_view sql, const db::Args& args);
    Result<std::string> lookupText(std::string_view sql, const std::string& key);
    db::Database& db_;
};

}  // namespace orvane::repository
