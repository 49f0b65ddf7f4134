#pragma once
// SQL over scripts, their speakers and lines, plus the lookups the script service needs in
// jobs, generated_audio, audio_files and storyline_clips to follow takes onto the timeline. What
// touches the storyline tables alone (their clips' moves, whether a track or storyline exists) is
// asked of StorylineRepository, which owns that SQL; reads that join them to script lines stay.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "repository/storyline_repository.h"

namespace orvane::repository {

struct ScriptRecord {
    std::string ID;
    std::string ProjectID;
    std::string Name;
    std::string Format;
    std::optional<std::string> StorylineID;
    long long LineCount = 0;
};

struct ScriptSpeakerRecord {
    long long Position = 0;
    std::string Name;
    std::optional<std::string> Voice;  // JSON text
    std::optional<std::string> TrackID;
};

struct ScriptLineRecord {
    long long Index = 0;
    std::string Speaker;
    std::string Text;
    std::optional<double> CueStart;
    std::optional<double> CueEnd;
    std::optional<std::string> JobID;        // the latest job that spoke (or speaks) the line
    std::optional<std::string> GeneratedID;  // the take on the timeline
    std::optional<std::string> ClipID;
    std::optional<double> Duration;    // of that take, seconds
    std::optional<std::string> Error;  // why the take could not be placed
    // The job whose completion was last handled: until it equals JobID, a completed job's take
    // is still on its way to the timeline.
    std::optional<std::string> TakeJobID;
    // Read with the line: the latest job's status and error, and where its clip starts now.
    std::optional<std::string> JobStatus;
    std::optional<std::string> JobError;
    std::optional<double> ClipStart;
};

struct ClipSpan {
    double Start = 0;
    double Duration = 0;
};

struct Recording {
    std::string ProjectID;
    std::string Path;  // as stored
};

struct Take {
    std::string ID;
    std::string OutputPath;
};

struct SubtitleClip {
    double Start = 0;
    double Duration = 0;
    std::string Text;
    std::optional<std::string> Speaker;
};

class ScriptRepository {
public:
    explicit ScriptRepository(db::Database& db) : db_(db), storylines_(db) {}

    // The script, its speakers and its lines in one transaction.
    Status CreateScript(const ScriptRecord& script, const std::vector<ScriptSpeakerRecord>& speakers,
                        const std::vector<ScriptLineRecord>& lines);
    // Newest first, with their line counts.
    Result<std::vector<ScriptRecord>> ListByProject(const std::string& projectID);
    // errors::notFound() when there is no such script.
    Result<ScriptRecord> GetScript(const std::string& id);
    // By position.
    Result<std::vector<ScriptSpeakerRecord>> ListSpeakers(const std::string& scriptID);
    // By index, each with its job's status and its clip's start.
    Result<std::vector<ScriptLineRecord>> ListLines(const std::string& scriptID);
    // errors::notFound() when there is no such line.
    Result<ScriptLineRecord> GetLine(const std::string& scriptID, long long index);
    // Every script row of the project scans the way the reads above scan it, and holds values of
    // the types the application stores (an imported backup is checked with it).
    static Status ReadBackProject(db::Conn& c, const std::string& projectID);
    // Its speakers and lines go with it; storylines, clips and takes stay.
    Status DeleteScript(const std::string& id);

    Status SetVoice(const std::string& scriptID, long long position, const std::string& voice);
    Status SetStoryline(const std::string& scriptID, const std::string& storylineID);
    Status SetSpeakerTrack(const std::string& scriptID, long long position, const std::string& trackID);
    // A new job for the line; an earlier placement error no longer applies.
    Status SetLineJob(const std::string& scriptID, long long index, const std::string& jobID);
    Status SetLineText(const std::string& scriptID, long long index, const std::string& text);
    // Also marks the line's current job as handled.
    Status SetLineTake(const std::string& scriptID, long long index, const std::string& generatedID,
                       const std::optional<std::string>& clipID, double duration);
    // The lines whose take is generatedID and whose stored length is its old one (before, within
    // slack) take its new length.
    Status SetTakeLength(const std::string& generatedID, double before, double after, double slack);
    // Also marks the line's current job as handled.
    Status SetLineError(const std::string& scriptID, long long index, const std::string& error);

    // The script and line index a job speaks, or errors::notFound().
    Result<std::pair<std::string, long long>> FindLineByJob(const std::string& jobID);
    // The generated audio a job registered, or errors::notFound().
    Result<Take> TakeOfJob(const std::string& jobID);
    // A dataset recording, else a generated one, with that id; errors::notFound() for neither.
    Result<Recording> RecordingByID(const std::string& id);
    Result<std::optional<ClipSpan>> Clip(const std::string& clipID);
    // The clip of the nearest earlier line that has one.
    Result<std::optional<ClipSpan>> PreviousClip(const std::string& scriptID, long long index);
    Result<bool> HasLaterClip(const std::string& scriptID, long long index);
    // Moves the clips of every later line by delta seconds.
    Status ShiftLaterClips(const std::string& scriptID, long long index, double delta);
    Result<bool> TrackExists(const std::string& trackID);
    Result<bool> StorylineExists(const std::string& storylineID);
    // Clips on the storyline's unmuted tracks whose generated audio carries a text, by start time,
    // each with the speaker of the script line it places (or of its track).
    Result<std::vector<SubtitleClip>> SubtitleClips(const std::string& storylineID);

private:
    Status exec(std::string_view sql, const db::Args& args, std::string_view what);
    db::Database& db_;
    StorylineRepository storylines_;
};

}  // namespace orvane::repository
