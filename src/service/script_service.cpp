#include "service/script_service.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "core/log.h"
#include "core/uuid.h"
#include "jobs/job.h"
#include "media/wav.h"
#include "speech/speech_text.h"
// Generated from frontend/src/lib/presetSpeakers.json (cmake/preset_speakers.cmake).
#include "service/preset_speakers.h"
#include "system/environment.h"
#include "system/files.h"

namespace orvane::service {

namespace {

constexpr double kMinSpeed = 0.5, kMaxSpeed = 2.0;
// A take this much longer than its cue counts as overrunning; below it is rounding.
constexpr double kOverrunTolerance = 0.001;

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A text field: absent and null read as empty.
Result<std::string> textField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return failf("voice \"{}\" must be a text", key);
    return it->get<std::string>();
}

constexpr const char* kNeedsReferences = "a cloned voice needs \"audio_ids\": one or more reference recordings";

Error speedError() { return errorf("voice \"speed\" must be a number from {} to {}", kMinSpeed, kMaxSpeed); }

constexpr std::array<std::pair<VoiceMode, const char*>, 3> kModeNames = {
    {{VoiceMode::custom, "custom"}, {VoiceMode::design, "design"}, {VoiceMode::clone, "clone"}}};

const char* modeName(VoiceMode m) {
    return std::ranges::find(kModeNames, m, &std::pair<VoiceMode, const char*>::first)->second;
}

// What the generation views send with every job (their defaults), before the voice's own keys.
nlohmann::json baseSettings(const Voice& voice) {
    nlohmann::json s = {{"language", voice.Language.value_or("en")},
                        {"temperature", 0.7},
                        {"top_p", 0.85},
                        {"top_k", 40},
                        {"sample_rate", 24000},
                        {"enhance_audio", false}};
    if (voice.Speed) s["speed"] = *voice.Speed;
    return s;
}

bool sequential(const std::string& format) { return format != kFormatSubRip; }

std::string lineState(const repository::ScriptLineRecord& l) {
    const std::string job = l.JobStatus.value_or("");
    if (job == jobs::kStatusQueued || job == jobs::kStatusRunning) return job;
    // Completed, and its take is being placed this moment.
    if (job == jobs::kStatusCompleted && l.TakeJobID != l.JobID) return jobs::kStatusRunning;
    if (l.Error) return jobs::kStatusFailed;
    if (job == jobs::kStatusFailed || job == jobs::kStatusCancelled) return jobs::kStatusFailed;
    if (l.GeneratedID) return jobs::kStatusCompleted;
    return kLinePending;
}

std::optional<std::string> lineError(const repository::ScriptLineRecord& l, const std::string& state) {
    if (state != jobs::kStatusFailed) return std::nullopt;
    if (l.Error) return l.Error;
    if (l.JobStatus == jobs::kStatusCancelled) return std::string("cancelled");
    return l.JobError.value_or("failed");
}

ScriptData dataOf(const repository::ScriptRecord& s) {
    return ScriptData{.ID = s.ID,
                      .ProjectID = s.ProjectID,
                      .Name = s.Name,
                      .Format = s.Format,
                      .StorylineID = s.StorylineID,
                      .LineCount = s.LineCount,
                      .Lines = std::nullopt,
                      .Speakers = {},
                      .Voices = {},
                      .Warnings = {}};
}

nlohmann::json optionalJSON(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// One line of subtitle text: a blank line would end the cue, and "-->" would read as a time.
// WebVTT also reads "&" and "<" as the start of an entity or a tag, so its text is escaped
// (which takes care of "-->" as well); SubRip has no escapes.
std::string cueText(std::string text, bool vtt) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (!vtt) {
        for (std::size_t at; (at = text.find("-->")) != std::string::npos;) text.replace(at, 3, "->");
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

Result<Voice> parseVoice(const nlohmann::json& j) {
    if (!j.is_object()) return fail("a voice is an object with a \"mode\"");
    auto mode = j.find("mode");
    if (mode == j.end() || mode->is_null()) return fail("a voice needs a \"mode\": custom, design or clone");
    if (!mode->is_string()) return fail("voice \"mode\" must be a text");
    Voice v;
    auto known = std::ranges::find(kModeNames, mode->get<std::string>(), [](const auto& m) { return m.second; });
    if (known == kModeNames.end())
        return failf("unknown voice mode '{}' (use custom, design or clone)", mode->get<std::string>());
    v.Mode = known->first;
    switch (v.Mode) {
        case VoiceMode::custom:
            v.Speaker = TRY(textField(j, "speaker"));
            v.Instruct = TRY(textField(j, "instruct"));
            break;
        case VoiceMode::design:
            v.Instruct = TRY(textField(j, "instruct"));
            break;
        case VoiceMode::clone: {
            auto ids = j.find("audio_ids");
            if (ids != j.end() && !ids->is_null()) {
                if (!ids->is_array()) return fail(kNeedsReferences);
                for (const auto& id : *ids) {
                    if (!id.is_string()) return fail("\"audio_ids\" must hold texts");
                    v.References.push_back(id.get<std::string>());
                }
            }
            v.ReferenceText = TRY(textField(j, "ref_text"));
            if (auto files = j.find("reference_files"); files != j.end() && !files->is_null()) {
                if (!files->is_array()) return fail("\"reference_files\" must hold texts");
                for (const auto& f : *files) {
                    if (!f.is_string()) return fail("\"reference_files\" must hold texts");
                    v.ReferenceFiles.push_back(f.get<std::string>());
                }
            }
            break;
        }
    }
    if (auto id = TRY(textField(j, "voice_id")); !id.empty()) v.LibraryID = std::move(id);
    if (auto name = TRY(textField(j, "name")); !name.empty()) v.LibraryName = std::move(name);
    if (auto language = TRY(textField(j, "language")); !language.empty()) v.Language = std::move(language);
    if (auto speed = j.find("speed"); speed != j.end() && !speed->is_null()) {
        if (!speed->is_number()) return fail(speedError());
        v.Speed = speed->get<double>();
    }
    return v;
}

Result<Voice> readVoice(const std::string& stored) {
    auto j = nlohmann::json::parse(stored, nullptr, false);
    if (j.is_discarded()) return fail("a stored voice is not JSON");
    return parseVoice(j);
}

void to_json(nlohmann::json& j, const Voice& v) {
    j = nlohmann::json{{"mode", modeName(v.Mode)}};
    switch (v.Mode) {
        case VoiceMode::custom:
            j["speaker"] = v.Speaker;
            j["instruct"] = v.Instruct;
            break;
        case VoiceMode::design:
            j["instruct"] = v.Instruct;
            break;
        case VoiceMode::clone:
            j["audio_ids"] = v.References;
            j["ref_text"] = v.ReferenceText;
            if (!v.ReferenceFiles.empty()) j["reference_files"] = v.ReferenceFiles;
            break;
    }
    if (v.LibraryID) j["voice_id"] = *v.LibraryID;
    if (v.LibraryName) j["name"] = *v.LibraryName;
    if (v.Language) j["language"] = *v.Language;
    if (v.Speed) j["speed"] = *v.Speed;
}

void to_json(nlohmann::json& j, const ScriptLineData& l) {
    j = nlohmann::json{{"index", l.Index},
                       {"speaker", l.Speaker},
                       {"text", l.Text},
                       {"start", optionalJSON(l.Start)},
                       {"end", optionalJSON(l.End)},
                       {"status", l.State},
                       {"job_id", optionalJSON(l.JobID)},
                       {"generated_id", optionalJSON(l.GeneratedID)},
                       {"error", optionalJSON(l.Error)},
                       {"clip_start", optionalJSON(l.ClipStart)},
                       {"duration", optionalJSON(l.Duration)},
                       {"overrun", l.Overrun}};
}

void to_json(nlohmann::json& j, const ScriptData& s) {
    nlohmann::json voices = nlohmann::json::object();
    for (const auto& [speaker, voice] : s.Voices) voices[speaker] = optionalJSON(voice);
    j = nlohmann::json{{"id", s.ID},
                       {"project_id", s.ProjectID},
                       {"name", s.Name},
                       {"format", s.Format},
                       {"storyline_id", optionalJSON(s.StorylineID)},
                       {"line_count", s.LineCount},
                       {"lines", optionalJSON(s.Lines)},
                       {"speakers", s.Speakers.empty() ? nlohmann::json::array() : nlohmann::json(s.Speakers)},
                       {"voices", voices},
                       {"warnings", s.Warnings.empty() ? nlohmann::json::array() : nlohmann::json(s.Warnings)}};
}

void to_json(nlohmann::json& j, const GenerateResult& g) {
    j = nlohmann::json{{"storyline_id", g.StorylineID},
                       {"job_ids", g.JobIDs.empty() ? nlohmann::json::array() : nlohmann::json(g.JobIDs)}};
}

ScriptService::ScriptService(repository::ScriptRepository& repo, repository::Settings& settings,
                             StorylineService& storylines, Queue& queue, const Workspace& workspace,
                             jobs::JobEventFanout& jobEvents, VoiceService* voices)
    : repo_(repo),
      settings_(settings),
      storylines_(storylines),
      queue_(queue),
      workspace_(workspace),
      jobEvents_(jobEvents),
      voices_(voices) {
    subscription_ = jobEvents_.Subscribe([this](const nlohmann::json& e) { OnJobEvent(e); });
}

ScriptService::~ScriptService() { jobEvents_.Unsubscribe(subscription_); }

Result<ScriptData> ScriptService::CreateScript(const std::string& projectID, const std::string& name,
                                               const std::string& text, const std::string& format) {
    std::string title = trimmed(name);
    if (title.empty()) return fail("a script needs a name");
    TRY(orNotFound(storylines_.repo.GetProjectPath(projectID), "project not found: {}", projectID));
    auto parsed = TRY(ParseScript(text, format));
    repository::ScriptRecord script{.ID = newUUID(),
                                    .ProjectID = projectID,
                                    .Name = title,
                                    .Format = parsed.format,
                                    .StorylineID = std::nullopt,
                                    .LineCount = static_cast<long long>(parsed.lines.size())};
    std::vector<repository::ScriptSpeakerRecord> speakers;
    for (std::size_t i = 0; i < parsed.speakers.size(); ++i)
        speakers.push_back(
            {.Position = static_cast<long long>(i), .Name = parsed.speakers[i], .Voice = {}, .TrackID = {}});
    std::vector<repository::ScriptLineRecord> lines;
    lines.reserve(parsed.lines.size());
    for (const auto& l : parsed.lines) {
        repository::ScriptLineRecord r;
        r.Index = l.index;
        r.Speaker = l.speaker;
        r.Text = l.text;
        r.CueStart = l.start;
        r.CueEnd = l.end;
        lines.push_back(std::move(r));
    }
    TRY(repo_.CreateScript(script, speakers, lines));
    auto created = TRY(GetScript(script.ID));
    created.Warnings = std::move(parsed.warnings);
    return created;
}

Result<std::vector<ScriptData>> ScriptService::ListScripts(const std::string& projectID) {
    auto rows = TRY(repo_.ListByProject(projectID));
    std::vector<ScriptData> out;
    for (const auto& r : rows) out.push_back(dataOf(r));
    return out;
}

Result<ScriptData> ScriptService::GetScript(const std::string& id) {
    auto script = TRY(orNotFound(repo_.GetScript(id), "script not found: {}", id));
    ScriptData out = dataOf(script);
    for (const auto& sp : TRY(repo_.ListSpeakers(id))) {
        out.Speakers.push_back(sp.Name);
        auto& voice = out.Voices[sp.Name];
        if (!sp.Voice) continue;
        // Shown as not chosen, so that the view offers to choose it again; Generate names the fault.
        if (auto v = readVoice(*sp.Voice))
            voice = std::move(*v);
        else
            log::printf("voice of speaker '{}' in script {}: {}", sp.Name, id, v.error().message());
    }
    std::vector<ScriptLineData> lines;
    for (const auto& l : TRY(repo_.ListLines(id))) {
        ScriptLineData d{.Index = l.Index,
                         .Speaker = l.Speaker,
                         .Text = l.Text,
                         .Start = l.CueStart,
                         .End = l.CueEnd,
                         .State = lineState(l),
                         .JobID = l.JobID,
                         .GeneratedID = l.GeneratedID,
                         .Error = std::nullopt,
                         .ClipStart = l.ClipID ? l.ClipStart : std::nullopt,
                         .Duration = l.Duration,
                         .Overrun = false};
        d.Error = lineError(l, d.State);
        if (l.CueStart && l.CueEnd && l.Duration)
            d.Overrun = *l.Duration > (*l.CueEnd - *l.CueStart) + kOverrunTolerance;
        lines.push_back(std::move(d));
    }
    out.Lines = std::move(lines);
    return out;
}

Status ScriptService::DeleteScript(const std::string& id) {
    TRY(GetScript(id));
    for (const auto& l : TRY(repo_.ListLines(id))) {
        if (l.JobID && (l.JobStatus == jobs::kStatusQueued || l.JobStatus == jobs::kStatusRunning))
            (void)queue_.Cancel(*l.JobID);  // a job that ended meanwhile needs nothing
    }
    return repo_.DeleteScript(id);
}

namespace {

// The language and speed any voice may carry.
Status checkLanguageAndSpeed(const Voice& voice) {
    if (voice.Language && std::ranges::find(kSpeechLanguages, *voice.Language) == kSpeechLanguages.end())
        return failf("unknown language '{}'", *voice.Language);
    if (voice.Speed && (*voice.Speed < kMinSpeed || *voice.Speed > kMaxSpeed)) return fail(speedError());
    return {};
}

}  // namespace

Result<Voice> checkInlineVoice(const nlohmann::json& request, const std::string& projectID,
                               const std::function<Result<std::string>(const std::string&)>& projectOf) {
    auto voice = TRY(parseVoice(request));
    switch (voice.Mode) {
        case VoiceMode::custom: {
            auto preset = std::ranges::find_if(
                kPresetSpeakers, [&](std::string_view p) { return lower(std::string(p)) == lower(voice.Speaker); });
            if (preset == std::ranges::end(kPresetSpeakers)) {
                if (voice.Speaker.empty()) return fail("a custom voice needs a preset \"speaker\"");
                return failf("unknown preset speaker '{}'", voice.Speaker);
            }
            voice.Speaker = *preset;
            break;
        }
        case VoiceMode::design:
            if (blank(voice.Instruct)) return fail("a designed voice needs a description (\"instruct\")");
            break;
        case VoiceMode::clone:
            // Copies in the project folder come only from a library voice, never from the page.
            if (!voice.ReferenceFiles.empty()) return fail("\"reference_files\" come only from a library voice");
            if (voice.References.empty()) return fail(kNeedsReferences);
            for (const auto& id : voice.References) {
                if (TRY(projectOf(id)) != projectID) return failf("recording {} belongs to another project", id);
            }
            break;
    }
    TRY(checkLanguageAndSpeed(voice));
    return voice;
}

Result<Voice> ScriptService::checkVoice(const repository::ScriptRecord& script, const nlohmann::json& request) {
    return checkInlineVoice(request, script.ProjectID, [this](const std::string& id) -> Result<std::string> {
        return TRY(orNotFound(repo_.RecordingByID(id), "recording not found: {}", id)).ProjectID;
    });
}

// A library voice as the cast holds it: its parameters as they are now, and a clone's references
// copied into the project, so that the library may change or lose it without the script noticing.
Result<Voice> ScriptService::libraryVoice(const repository::ScriptRecord& script, const nlohmann::json& request) {
    if (!voices_) return fail("the voice library is not available");
    auto id = TRY(textField(request, "voice_id"));
    auto chosen = TRY(voices_->GetVoice(id));
    Voice v;
    v.LibraryID = chosen.ID;
    v.LibraryName = chosen.Name;
    if (!chosen.Language.empty()) v.Language = chosen.Language;
    if (auto language = TRY(textField(request, "language")); !language.empty()) v.Language = std::move(language);
    if (auto speed = request.find("speed"); speed != request.end() && !speed->is_null()) {
        if (!speed->is_number()) return fail(speedError());
        v.Speed = speed->get<double>();
    }
    TRY(checkLanguageAndSpeed(v));
    if (chosen.Mode == kVoiceCustom) {
        v.Mode = VoiceMode::custom;
        v.Speaker = chosen.Speaker;
        v.Instruct = chosen.Instruction;
    } else if (chosen.Mode == kVoiceDesign) {
        v.Mode = VoiceMode::design;
        v.Instruct = chosen.Description;
    } else {
        v.Mode = VoiceMode::clone;
        v.ReferenceText = chosen.RefText;
        const std::string rel = joinPath("voices", chosen.ID);
        const std::string dest = joinPath(TRY(workspace_.ProjectDir(script.ProjectID)), rel);
        TRY(makeDirs(dest));
        for (const auto& path : voices_->ReferencePaths(chosen)) {
            const std::string name = std::filesystem::path(path).filename().string();
            TRY(files::copyFile(path, joinPath(dest, name),
                                {.sync = true, .noFollow = false, .mode = 0644, .replace = true}));
            v.ReferenceFiles.push_back(joinPath(rel, name));
        }
    }
    return v;
}

Result<std::vector<std::string>> ScriptService::referenceFiles(const std::string& projectID, const Voice& voice) const {
    std::vector<std::string> out;
    if (voice.ReferenceFiles.empty()) return out;
    const std::string folder = TRY(workspace_.ProjectDir(projectID));
    for (const auto& f : voice.ReferenceFiles) {
        // Stored text may have been edited: only paths below the project folder are read.
        if (f.starts_with('/') || f.find("..") != std::string::npos)
            return failf("reference {} lies outside the project", f);
        out.push_back(joinPath(folder, f));
    }
    return out;
}

Status ScriptService::SetScriptVoice(const std::string& scriptID, const std::string& speaker,
                                     const nlohmann::json& voice) {
    auto script = TRY(orNotFound(repo_.GetScript(scriptID), "script not found: {}", scriptID));
    auto speakers = TRY(repo_.ListSpeakers(scriptID));
    auto found = std::find_if(speakers.begin(), speakers.end(),
                              [&](const auto& s) { return lower(s.Name) == lower(trimmed(speaker)); });
    if (found == speakers.end()) return failf("no speaker '{}' in this script", speaker);
    auto checked = voice.is_object() && voice.contains("voice_id") ? TRY(libraryVoice(script, voice))
                                                                   : TRY(checkVoice(script, voice));
    return repo_.SetVoice(scriptID, found->Position, nlohmann::json(checked).dump());
}

Result<Voice> ScriptService::voiceOf(const repository::ScriptSpeakerRecord& speaker) {
    if (!speaker.Voice) return failf("no voice for speaker '{}'", speaker.Name);
    auto voice = readVoice(*speaker.Voice);
    if (!voice)
        return failf("the voice of speaker '{}' cannot be read ({}); choose it again", speaker.Name, voice.error());
    return voice;
}

double ScriptService::gap() {
    auto v = settings_.Get(kScriptGapSetting);
    if (!v) return kDefaultScriptGap;
    double g = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), g);
    if (ec != std::errc() || p != v->data() + v->size() || !std::isfinite(g) || g < 0 || g > kMaxScriptGap)
        return kDefaultScriptGap;
    return g;
}

std::string ScriptService::resolve(const std::string& path) const {
    if (path.starts_with('/')) return path;
    return joinPath(workspace_.Root(), path);
}

Result<std::string> ScriptService::enqueueLine(const repository::ScriptRecord& script,
                                               const repository::ScriptLineRecord& line, const Voice& voice) {
    std::string title = fmt::format("{} #{} {}", script.Name, line.Index, line.Speaker);
    auto settings = baseSettings(voice);
    switch (voice.Mode) {
        case VoiceMode::custom:
            settings["timbre"] = voice.Speaker;
            settings["instruct"] = voice.Instruct;
            return queue_.QwenCustom(script.ProjectID, title, line.Text, settings);
        case VoiceMode::design:
            // The voice design view's tuning.
            settings["temperature"] = 1;
            settings["top_p"] = 0.9;
            settings["instruct"] = voice.Instruct;
            return queue_.QwenDesign(script.ProjectID, title, line.Text, settings);
        case VoiceMode::clone:
            break;
    }
    std::vector<std::string> wavs;
    for (const auto& id : voice.References) {
        auto rec =
            TRY(orNotFound(repo_.RecordingByID(id), "recording {} of speaker '{}' was deleted", id, line.Speaker));
        wavs.push_back(resolve(rec.Path));
    }
    for (auto& path : TRY(referenceFiles(script.ProjectID, voice))) wavs.push_back(std::move(path));
    settings["pipeline_has_rvc"] = false;
    settings["ref_text"] = voice.ReferenceText;
    return queue_.Qwen(script.ProjectID, title, line.Text, wavs, settings);
}

Result<std::string> ScriptService::ensureTrack(const repository::ScriptRecord& script,
                                               repository::ScriptSpeakerRecord& speaker) {
    if (speaker.TrackID && TRY(repo_.TrackExists(*speaker.TrackID))) return *speaker.TrackID;
    auto track = TRY(storylines_.CreateTrack(*script.StorylineID));
    TRY(repo_.SetSpeakerTrack(script.ID, speaker.Position, track.ID));
    speaker.TrackID = track.ID;
    return track.ID;
}

Status ScriptService::ensureStoryline(repository::ScriptRecord& script,
                                      std::vector<repository::ScriptSpeakerRecord>& speakers) {
    if (!script.StorylineID || !TRY(repo_.StorylineExists(*script.StorylineID))) {
        auto created = TRY(storylines_.CreateStoryline(script.ProjectID, script.Name));
        TRY(repo_.SetStoryline(script.ID, created.ID));
        script.StorylineID = created.ID;
        // The new storyline's first track is the first speaker's.
        if (!speakers.empty() && created.Tracks && !created.Tracks->empty()) {
            TRY(repo_.SetSpeakerTrack(script.ID, speakers.front().Position, created.Tracks->front().ID));
            speakers.front().TrackID = created.Tracks->front().ID;
        }
    }
    for (auto& sp : speakers) TRY(ensureTrack(script, sp));
    return {};
}

Result<GenerateResult> ScriptService::GenerateScript(const std::string& scriptID) {
    auto script = TRY(orNotFound(repo_.GetScript(scriptID), "script not found: {}", scriptID));
    auto speakers = TRY(repo_.ListSpeakers(scriptID));
    std::map<std::string, Voice> voices;
    for (const auto& sp : speakers) {
        const auto& voice = voices[sp.Name] = TRY(voiceOf(sp));
        // A recording deleted since the voice was chosen is refused before anything is queued.
        for (const auto& id : voice.References)
            TRY(orNotFound(repo_.RecordingByID(id), "recording {} of speaker '{}' was deleted", id, sp.Name));
        for (const auto& path : TRY(referenceFiles(script.ProjectID, voice))) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec))
                return failf("reference {} of speaker '{}' is missing", std::filesystem::path(path).filename().string(),
                             sp.Name);
        }
    }

    std::lock_guard lk(mu_);
    TRY(ensureStoryline(script, speakers));
    GenerateResult out{.StorylineID = *script.StorylineID, .JobIDs = {}};
    for (const auto& line : TRY(repo_.ListLines(scriptID))) {
        if (line.JobStatus == jobs::kStatusQueued || line.JobStatus == jobs::kStatusRunning) continue;
        // A take whose completion was missed, or that lost its place (its storyline or clip was
        // deleted), goes back on the timeline.
        bool unhandled = line.JobStatus == jobs::kStatusCompleted && line.TakeJobID != line.JobID;
        if (unhandled || (line.GeneratedID && (!line.ClipID || line.Error))) {
            if (auto placed = placeTake(scriptID, line.Index); !placed)
                (void)repo_.SetLineError(scriptID, line.Index, placed.error().message());
            continue;
        }
        if (line.GeneratedID) continue;
        auto voice = voices.find(line.Speaker);
        if (voice == voices.end()) return failf("no voice for speaker '{}'", line.Speaker);
        auto job = TRY(enqueueLine(script, line, voice->second));
        TRY(repo_.SetLineJob(scriptID, line.Index, job));
        out.JobIDs.push_back(std::move(job));
    }
    return out;
}

Result<std::string> ScriptService::RegenerateScriptLine(const std::string& scriptID, long long index,
                                                        const std::optional<std::string>& text) {
    auto script = TRY(orNotFound(repo_.GetScript(scriptID), "script not found: {}", scriptID));
    std::lock_guard lk(mu_);
    auto line = TRY(orNotFound(repo_.GetLine(scriptID, index), "no line {} in this script", index));
    if (line.JobStatus == jobs::kStatusQueued || line.JobStatus == jobs::kStatusRunning)
        return failf("line {} is already being generated", index);
    auto speakers = TRY(repo_.ListSpeakers(scriptID));
    auto speaker =
        std::find_if(speakers.begin(), speakers.end(), [&](const auto& s) { return s.Name == line.Speaker; });
    if (speaker == speakers.end()) return failf("no voice for speaker '{}'", line.Speaker);
    auto voice = TRY(voiceOf(*speaker));
    if (text) {
        std::string t = trimmed(*text);
        if (t.empty()) return failf("line {} needs a text", index);
        TRY(repo_.SetLineText(scriptID, index, t));
        line.Text = t;
    }
    TRY(ensureStoryline(script, speakers));
    auto job = TRY(enqueueLine(script, line, voice));
    TRY(repo_.SetLineJob(scriptID, index, job));
    return job;
}

Status ScriptService::placeTake(const std::string& scriptID, long long index) {
    auto script = TRY(repo_.GetScript(scriptID));
    auto line = TRY(repo_.GetLine(scriptID, index));
    if (!line.JobID && !line.GeneratedID) return {};
    repository::Take take;
    if (line.JobID && line.JobStatus == jobs::kStatusCompleted) {
        auto t = repo_.TakeOfJob(*line.JobID);
        if (t) {
            take = *t;
        } else if (!t.error().is(Errc::not_found)) {
            return fail(t.error());
        }
    }
    if (take.ID.empty()) {
        if (!line.GeneratedID) return fail("the take of this line was deleted");
        take.ID = *line.GeneratedID;
        take.OutputPath = TRY(storylines_.repo.GetGeneratedPath(take.ID));
    }
    auto meta = media::readWavInfo(resolve(take.OutputPath));
    double duration = meta ? meta->Duration : 0;

    if (!script.StorylineID || !TRY(repo_.StorylineExists(*script.StorylineID))) {
        TRY(repo_.SetLineTake(scriptID, index, take.ID, std::nullopt, duration));
        return fail("the storyline was deleted; Generate places the take on a new one");
    }
    auto speakers = TRY(repo_.ListSpeakers(scriptID));
    auto speaker =
        std::find_if(speakers.begin(), speakers.end(), [&](const auto& s) { return s.Name == line.Speaker; });
    if (speaker == speakers.end()) return failf("no speaker '{}' in this script", line.Speaker);
    auto track = TRY(ensureTrack(script, *speaker));

    std::optional<repository::ClipSpan> old;
    if (line.ClipID) old = TRY(repo_.Clip(*line.ClipID));
    const bool inSequence = sequential(script.Format);
    const double g = inSequence ? gap() : 0;
    double start = 0;
    if (old) {
        start = old->Start;
    } else if (!inSequence) {
        start = line.CueStart.value_or(0);
    } else if (auto prev = TRY(repo_.PreviousClip(scriptID, index))) {
        start = prev->Start + prev->Duration + g;
    }
    double shift = 0;
    if (inSequence)
        shift = old ? duration - old->Duration : (TRY(repo_.HasLaterClip(scriptID, index)) ? duration + g : 0);

    if (old) TRY(storylines_.repo.DeleteClip(*line.ClipID));
    auto clip = TRY(storylines_.AddClip(track, std::nullopt, take.ID, start, duration));
    if (shift != 0) TRY(repo_.ShiftLaterClips(scriptID, index, shift));
    return repo_.SetLineTake(scriptID, index, take.ID, clip.ID, duration);
}

void ScriptService::OnJobEvent(const nlohmann::json& event) {
    if (event.value("type", "") != "job_completed") return;
    const std::string jobID = event.value("job_id", "");
    // Under the lock: the line that queued this job may not have stored its id yet.
    std::lock_guard lk(mu_);
    auto line = repo_.FindLineByJob(jobID);
    if (!line) {
        if (!line.error().is(Errc::not_found)) log::printf("script line of job {}: {}", jobID, line.error().message());
        return;
    }
    if (auto placed = placeTake(line->first, line->second); !placed) {
        log::printf("placing line {} of script {}: {}", line->second, line->first, placed.error().message());
        (void)repo_.SetLineError(line->first, line->second, placed.error().message());  // shown with the line
    }
}

Result<std::string> ScriptService::Subtitles(const std::string& storylineID, const std::string& format) {
    if (format != "srt" && format != "vtt") return failf("unknown subtitle format '{}' (use srt or vtt)", format);
    if (!TRY(repo_.StorylineExists(storylineID))) return failf("storyline not found: {}", storylineID);
    auto clips = TRY(repo_.SubtitleClips(storylineID));
    if (clips.empty()) return fail("the storyline has no clips with text");
    std::set<std::string> speakers;
    for (const auto& c : clips)
        if (c.Speaker) speakers.insert(*c.Speaker);
    return subtitleText(clips, format, speakers.size() > 1);
}

std::string subtitleText(const std::vector<repository::SubtitleClip>& clips, const std::string& format,
                         bool withNames) {
    const bool vtt = format == "vtt";
    std::string out = vtt ? "WEBVTT\n\n" : "";
    int n = 0;
    for (const auto& c : clips) {
        std::string words = speech::withoutPauses(c.Text);
        // A line that is only a pause has nothing to show.
        if (blank(words)) continue;
        ++n;
        if (!vtt) out += std::to_string(n) + "\n";
        out += formatCueTime(c.Start, vtt ? '.' : ',') + " --> " + formatCueTime(c.Start + c.Duration, vtt ? '.' : ',');
        out += "\n";
        if (withNames && c.Speaker) out += cueText(*c.Speaker, vtt) + ": ";
        out += cueText(words, vtt) + "\n\n";
    }
    return out;
}

}  // namespace orvane::service
