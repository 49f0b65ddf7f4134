#pragma once
// Storylines for the editor: creation with a first track, track and clip creation, the loaded
// timeline with clip titles, and the ffmpeg mix-down of all unmuted tracks.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "media/mix.h"
#include "repository/storyline_repository.h"
#include "system/environment.h"

namespace orvane::service {

struct StorylineClipData {
    std::string ID;
    std::optional<std::string> AudioID;
    std::optional<std::string> GeneratedID;
    std::string Title;
    double Start = 0;
    double Duration = 0;
};

struct StorylineTrackData {
    std::string ID;
    bool Muted = false;
    long long Position = 0;
    std::optional<std::vector<StorylineClipData>> Clips;  // null when the track has no clips
};

struct StorylineData {
    std::string ID;
    std::string ProjectID;
    std::string Name;
    std::optional<std::vector<StorylineTrackData>> Tracks;  // null when not loaded or none
};

// Keys "id", "audio_id", "generated_id", "title", "start", "duration" (absent ids are null).
void to_json(nlohmann::json& j, const StorylineClipData& c);
// Keys "id", "muted", "position", "clips".
void to_json(nlohmann::json& j, const StorylineTrackData& t);
// Keys "id", "project_id", "name", "tracks".
void to_json(nlohmann::json& j, const StorylineData& s);

// What an export mixes: the programs, the clips on the timeline, and the encoder arguments of
// the output (codec and container).
struct ExportPlan {
    media::Tools tools;
    std::vector<media::MixClip> clips;
    std::vector<std::string> encoder;
};

// What follows the mix of every export.
inline constexpr const char* kExportLoudness = "loudnorm=I=-16:LRA=11:TP=-1.5";

class StorylineService {
public:
    explicit StorylineService(repository::StorylineRepository& repo) : repo(repo) {}

    // The new storyline with its one track at position 0 and an empty clip list.
    Result<StorylineData> CreateStoryline(const std::string& projectID, const std::string& name);
    // Newest first; entries carry empty track lists (tracks are not loaded).
    Result<std::vector<StorylineData>> ListStorylines(const std::string& projectID);
    // Tracks by position with their clips and titles. Project id and name stay empty; an unknown
    // id gives that same empty shape with "tracks" null, not an error.
    Result<StorylineData> GetStoryline(const std::string& storylineID);
    // Position = one more than the highest position in use (0 for a storyline without tracks).
    // Calls for one storyline are serialised so that concurrent calls get distinct positions.
    Result<StorylineTrackData> CreateTrack(const std::string& storylineID);
    Result<StorylineClipData> AddClip(const std::string& trackID, const std::optional<std::string>& audioID,
                                      const std::optional<std::string>& generatedID, double start, double duration);

    Status DeleteStoryline(const std::string& storylineID) { return repo.DeleteStoryline(storylineID); }
    Status DeleteTrack(const std::string& trackID) { return repo.DeleteTrack(trackID); }
    // A muted track stays out of the export.
    Status SetTrackMuted(const std::string& trackID, bool muted) { return repo.SetTrackMuted(trackID, muted); }
    Status UpdateClipPosition(const std::string& clipID, double start) {
        return repo.UpdateClipPosition(clipID, start);
    }
    Status UpdateClipTrackAndPosition(const std::string& clipID, const std::string& trackID, double start) {
        return repo.UpdateClipTrackAndPosition(clipID, trackID, start);
    }

    // Mixes every clip with a source on the unmuted tracks into outputPath with the runtime's
    // ffmpeg. The format is the one outputPath's extension names (".wav", ".mp3", ".flac" or
    // ".opus", any case), else format (one of those without the dot), else 16-bit PCM WAV. Blocks
    // until ffmpeg ends. outputPath is replaced only by a complete, synced file: on failure an
    // earlier file there is unchanged and no temporary file remains. Errors: "audio file not found:
    // <path>", "no audio clips to export", "ffmpeg export failed: <run error>\n<ffmpeg output>", or
    // the repository's.
    Status ExportStoryline(const Environment& env, const std::string& storylineID, const std::string& outputPath,
                           const std::string& format = "");
    // What ExportStoryline mixes, after the same checks (source rows, files on disk).
    Result<ExportPlan> PlanExport(const Environment& env, const std::string& storylineID, const std::string& outputPath,
                                  const std::string& format = "");

    // Exports open at most n inputs per ffmpeg run (tests make it small to exercise the groups).
    void setMixGroup(std::size_t n) { mixGroup_ = n; }

    repository::StorylineRepository& repo;

private:
    std::size_t mixGroup_ = media::kMixGroup;
    std::string clipTitle(const repository::StorylineClip& clip);
    std::shared_ptr<std::mutex> trackCreationLock(const std::string& storylineID);

    std::mutex locksMu_;
    std::map<std::string, std::weak_ptr<std::mutex>> trackLocks_;
};

using media::clipFilter;
// True when the extension after the last "." of the file name (slash or backslash separate
// folders) is ".mp3" in any case.
bool isMP3Path(const std::string& path);

}  // namespace orvane::service
