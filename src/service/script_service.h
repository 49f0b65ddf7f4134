#pragma once
// Scripts spoken by a cast: a parsed script is stored with its speakers, each speaker gets a
// voice, every line becomes a generation job in script order, and each finished take is placed
// on the script's storyline (one track per speaker) as its job completes. A line can be spoken
// again; in sequential scripts the later clips then move by the difference in length. The
// storyline's takes export as SubRip or WebVTT subtitles.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jobs/events/publisher.h"
#include "repository/script_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"
#include "service/script_parser.h"
#include "service/storyline_service.h"
#include "service/voice_service.h"
#include "system/workspace.h"

namespace orvane::service {

inline constexpr const char* kScriptGapSetting = "script_gap_seconds";
inline constexpr double kDefaultScriptGap = 0.35;
// The silence between lines that a user may ask for.
inline constexpr double kMaxScriptGap = 30;

// Line states as the view shows them.
inline constexpr const char* kLinePending = "pending";

// A cast member's voice. Stored as JSON text with its speaker and shown to the views in that same
// form: {"mode": "custom", "speaker", "instruct"}, {"mode": "design", "instruct"} or
// {"mode": "clone", "audio_ids", "ref_text"}, each with "language" and "speed" when chosen. A
// voice chosen from the library also holds "voice_id" and "name" (for the views), and a clone
// from it "reference_files": copies of its references in the project folder, so that the cast
// speaks the same when the library voice is gone.
enum class VoiceMode { custom, design, clone };

struct Voice {
    VoiceMode Mode = VoiceMode::custom;
    std::string Speaker;                      // custom: a preset speaker
    std::string Instruct;                     // custom (may be empty) and design
    std::vector<std::string> References;      // clone: recording ids ("audio_ids")
    std::string ReferenceText;                // clone: what the references say ("ref_text"), may be empty
    std::vector<std::string> ReferenceFiles;  // clone from the library: paths in the project folder
    std::optional<std::string> LibraryID;     // the library voice it was made from ("voice_id")
    std::optional<std::string> LibraryName;   // and that voice's name then ("name")
    std::optional<std::string> Language;      // absent: the generation views' default
    std::optional<double> Speed;
    bool operator==(const Voice&) const = default;
};

// The shape of a voice: a known mode and fields of the right kinds, read only for its mode; an
// empty language counts as none. What the fields name (a preset, a recording, a language) is
// the service's to check.
Result<Voice> parseVoice(const nlohmann::json& j);
// An inline voice as the page sends it, checked against what generation takes: a known preset
// speaker, a description, recordings of the project (projectOf answers a recording's project),
// a known language and speed. Copied references come only from a library voice, never from here.
Result<Voice> checkInlineVoice(const nlohmann::json& request, const std::string& projectID,
                               const std::function<Result<std::string>(const std::string&)>& projectOf);
// A stored voice (JSON text).
Result<Voice> readVoice(const std::string& stored);
void to_json(nlohmann::json& j, const Voice& v);

struct ScriptLineData {
    long long Index = 0;
    std::string Speaker;
    std::string Text;
    std::optional<double> Start;  // SubRip cue
    std::optional<double> End;
    std::string State;  // "pending", "queued", "running", "completed", "failed"
    std::optional<std::string> JobID;
    std::optional<std::string> GeneratedID;
    std::optional<std::string> Error;
    std::optional<double> ClipStart;
    std::optional<double> Duration;
    // SubRip: the take is longer than its cue (kept as it is).
    bool Overrun = false;
};

struct ScriptData {
    std::string ID;
    std::string ProjectID;
    std::string Name;
    std::string Format;
    std::optional<std::string> StorylineID;
    long long LineCount = 0;
    std::optional<std::vector<ScriptLineData>> Lines;  // absent in lists
    std::vector<std::string> Speakers;
    std::map<std::string, std::optional<Voice>> Voices;  // speaker -> voice, none while unchosen
    std::vector<std::string> Warnings;                   // of the parse, on creation only
};

struct GenerateResult {
    std::string StorylineID;
    std::vector<std::string> JobIDs;
};

// Keys "index", "speaker", "text", "start", "end", "status", "job_id", "generated_id", "error",
// "clip_start", "duration", "overrun".
void to_json(nlohmann::json& j, const ScriptLineData& l);
// Keys "id", "project_id", "name", "format", "storyline_id", "line_count", "lines", "speakers",
// "voices", "warnings".
void to_json(nlohmann::json& j, const ScriptData& s);
// Keys "storyline_id", "job_ids".
void to_json(nlohmann::json& j, const GenerateResult& g);

class ScriptService {
public:
    ScriptService(repository::ScriptRepository& repo, repository::Settings& settings, StorylineService& storylines,
                  Queue& queue, const Workspace& workspace, jobs::JobEventFanout& jobEvents,
                  VoiceService* voices = nullptr);
    ~ScriptService();
    ScriptService(const ScriptService&) = delete;
    ScriptService& operator=(const ScriptService&) = delete;

    Result<ParsedScript> Parse(const std::string& text, const std::string& format) { return ParseScript(text, format); }
    Result<ScriptData> CreateScript(const std::string& projectID, const std::string& name, const std::string& text,
                                    const std::string& format);
    // Newest first, without their lines.
    Result<std::vector<ScriptData>> ListScripts(const std::string& projectID);
    Result<ScriptData> GetScript(const std::string& id);
    // Unfinished jobs of its lines are cancelled; its storyline and takes stay.
    Status DeleteScript(const std::string& id);
    // voice: {"mode": "custom", "speaker": preset, "instruct"?}, {"mode": "design", "instruct"},
    // or {"mode": "clone", "audio_ids": [...], "ref_text"?}, each with optional "language" and "speed";
    // or {"voice_id": library voice, "language"?, "speed"?}, resolved now into what generation needs.
    Status SetScriptVoice(const std::string& scriptID, const std::string& speaker, const nlohmann::json& voice);
    // Queues every line that has no take and no job under way, in script order, and creates the
    // storyline (or the tracks it lacks) at once.
    Result<GenerateResult> GenerateScript(const std::string& scriptID);
    // A new take of one line, optionally with a new text.
    Result<std::string> RegenerateScriptLine(const std::string& scriptID, long long index,
                                             const std::optional<std::string>& text);
    // The storyline's clips with text as "srt" or "vtt".
    Result<std::string> Subtitles(const std::string& storylineID, const std::string& format);

    // Job events: a completed job that speaks a script line places its take.
    void OnJobEvent(const nlohmann::json& event);

private:
    Result<Voice> checkVoice(const repository::ScriptRecord& script, const nlohmann::json& request);
    Result<Voice> libraryVoice(const repository::ScriptRecord& script, const nlohmann::json& request);
    // The project-folder paths of a library clone's copied references.
    Result<std::vector<std::string>> referenceFiles(const std::string& projectID, const Voice& voice) const;
    Result<std::string> enqueueLine(const repository::ScriptRecord& script, const repository::ScriptLineRecord& line,
                                    const Voice& voice);
    Status ensureStoryline(repository::ScriptRecord& script, std::vector<repository::ScriptSpeakerRecord>& speakers);
    Result<std::string> ensureTrack(const repository::ScriptRecord& script, repository::ScriptSpeakerRecord& speaker);
    Status placeTake(const std::string& scriptID, long long index);
    // The stored voice of a speaker; "no voice for speaker" when none is chosen.
    Result<Voice> voiceOf(const repository::ScriptSpeakerRecord& speaker);
    double gap();
    std::string resolve(const std::string& path) const;

    repository::ScriptRepository& repo_;
    repository::Settings& settings_;
    StorylineService& storylines_;
    Queue& queue_;
    const Workspace& workspace_;
    jobs::JobEventFanout& jobEvents_;
    VoiceService* voices_;
    int subscription_ = 0;
    // Placing takes and queuing lines: one at a time, so a job that completes while its line is
    // still being queued finds its job id stored.
    std::mutex mu_;
};

// Subtitle text for the clips, in order: "srt" or "vtt"; "Name: " before each text when
// withNames.
std::string subtitleText(const std::vector<repository::SubtitleClip>& clips, const std::string& format, bool withNames);

}  // namespace orvane::service
