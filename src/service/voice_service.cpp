/*
 * Keeps voices, each a database row plus a folder below the voices root named by its id. Creating,
 * saving from a take and importing share one path: check the fields, gather the files in a staging
 * folder, then let install insert the row and rename the folder into place. Speech requests are
 * built from the stored voice by jobFor and handed to the queue. A preview's job id is stored on
 * the voice before the job is queued, so that the job event subscriber can find the voice and keep
 * the finished take as its sample.
 */
#include "service/voice_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "jobs/job.h"
#include "media/probe.h"
#include "speech/speech_text.h"
#include "system/environment.h"
#include "system/files.h"
// Generated from frontend/src/lib/presetSpeakers.json (cmake/preset_speakers.cmake).
#include "service/preset_speakers.h"

namespace orvane::service {

namespace fs = std::filesystem;
using repository::VoiceRecord;
using repository::VoiceReference;

namespace {

constexpr std::size_t kMaxNameBytes = 200;
// One fixed name for a preview's take and for a saved take, so a new preview replaces the old
// sample. It cannot collide with the recordings, which are named "reference-N".
constexpr const char* kSampleFile = "sample.wav";
// ExportVoice writes this and ImportVoice demands it, so changing it makes existing archives
// unreadable.
constexpr const char* kArchiveFormat = "orvane-voice";
constexpr int kArchiveVersion = 1;
// What a sample says when the caller gives no text.
constexpr const char* kDefaultSampleText = "Hello. This is how I sound when I read a few sentences aloud.";
// Takes of jobs without a project land in the workspace folder the speech handlers name so.
constexpr const char* kProjectlessFolder = "unknown";
const std::string kStagingPrefix = ".staging-";
constexpr std::chrono::hours kStagingLeftOver{6};

// The extensions a reference or sample may have in an archive: the formats ffprobe reads that
// users keep speech in.
constexpr std::array<std::string_view, 9> kAudioExtensions = {".wav",  ".mp3", ".flac", ".ogg", ".oga",
                                                              ".opus", ".m4a", ".aac",  ".webm"};

// Removes a folder tree when it goes out of scope, unless it was moved away meanwhile.
class ScopedTree {
public:
    explicit ScopedTree(std::string path) : path_(std::move(path)) {}
    // Once install has renamed the folder, nothing is left at this path and the removal does
    // nothing. On every earlier return it clears the staged files. The error is dropped because a
    // destructor has no one to report it to.
    ~ScopedTree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the tree as soon as the first of the two went out of scope.
    ScopedTree(const ScopedTree&) = delete;
    ScopedTree& operator=(const ScopedTree&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A text field: absent and null read as empty.
Result<std::string> textField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    // For UpdateVoice this means that null clears a field. What an empty value leads to is decided
    // later: checkedName refuses an empty name, and checkModeFields turns an empty language into
    // "en".
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return failf("{} must be a text", key);
    return it->get<std::string>();
}

// Trimmed, without empty ones or repeats (compared without case), in their first order.
Result<std::vector<std::string>> tagsField(const nlohmann::json& o) {
    std::vector<std::string> out;
    auto it = o.find("tags");
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) return fail("tags must be a list of texts");
    std::set<std::string> seen;
    for (const auto& t : *it) {
        if (!t.is_string()) return fail("tags must be a list of texts");
        std::string tag(text::trim(t.get<std::string>()));
        // The lower-case form serves only for comparing, and the first spelling is kept: [" Calm
        // ", "calm", ""] gives ["Calm"].
        if (!tag.empty() && seen.insert(text::lower(tag)).second) out.push_back(std::move(tag));
    }
    return out;
}

// The fields a voice is made of besides its name, as the page sends them and an archive's
// voice.json keeps them.
Status readVoiceFields(const nlohmann::json& o, VoiceRecord& v) {
    // Checks types only. Whether the values make a usable voice is for checkModeFields, which the
    // callers run once the references are known as well.
    v.Mode = TRY(textField(o, "mode"));
    v.Language = TRY(textField(o, "language"));
    v.RefText = TRY(textField(o, "ref_text"));
    v.Description = TRY(textField(o, "description"));
    v.Speaker = TRY(textField(o, "speaker"));
    v.Instruction = TRY(textField(o, "instruction"));
    v.Note = TRY(textField(o, "note"));
    v.Tags = TRY(tagsField(o));
    return {};
}

Result<std::string> checkedName(const std::string& name) {
    std::string n(text::trim(name));
    if (n.empty()) return fail("name is required");
    // Counted in bytes after trimming, so a name in a script that takes three bytes a letter in
    // UTF-8 has room for 66 letters.
    if (n.size() > kMaxNameBytes) return failf("name is longer than {} bytes", kMaxNameBytes);
    // The byte is taken as unsigned: where char is signed, the bytes of a multi-byte UTF-8 letter
    // would be negative and pass for control characters.
    if (std::ranges::any_of(n, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return fail("name holds control characters");
    return n;
}

// The mode's own fields, and the language, as a voice needs them; a preset speaker is given
// its own spelling.
Status checkModeFields(VoiceRecord& v) {
    if (v.Mode == kVoiceClone) {
        // The references have to be filled in before this check. CreateVoice and
        // SaveVoiceFromGenerated put in provisional entries for that, ImportVoice the unpacked
        // files, and UpdateVoice has the stored ones.
        if (v.References.empty()) return fail("a clone voice needs at least one recording");
    } else if (v.Mode == kVoiceDesign) {
        if (blank(v.Description)) return fail("a designed voice needs a description");
    } else if (v.Mode == kVoiceCustom) {
        if (blank(v.Speaker)) return fail("a preset voice needs a speaker");
        // Matched without regard to case or surrounding spaces; the list's own spelling is then
        // stored, and jobFor later sends exactly that.
        auto preset = std::ranges::find_if(
            kPresetSpeakers, [&](std::string_view p) { return text::lower(p) == text::lower(text::trim(v.Speaker)); });
        if (preset == std::ranges::end(kPresetSpeakers)) return failf("unknown preset speaker '{}'", v.Speaker);
        v.Speaker = std::string(*preset);
    } else {
        return failf("unknown voice mode '{}' (use clone, design or custom)", v.Mode);
    }
    // The default is set before the lookup, so a voice without a language passes and is stored
    // with "en".
    if (v.Language.empty()) v.Language = "en";
    if (std::ranges::find(kSpeechLanguages, v.Language) == kSpeechLanguages.end())
        return failf("unknown language '{}'", v.Language);
    return {};
}

std::string lowerExtension(const std::string& path) { return text::lower(fs::path(path).extension().string()); }

bool isAudioExtension(const std::string& name) {
    return std::ranges::find(kAudioExtensions, lowerExtension(name)) != kAudioExtensions.end();
}

// The leading bytes of the audio containers an archive may carry. Checked before ffprobe sees
// the file: ffprobe also reads playlists and concat lists, which name other files to open.
bool looksLikeAudio(std::string_view head) {
    auto at = [&](std::size_t off, std::string_view magic) { return head.substr(off, magic.size()) == magic; };
    // In a WAV file the four bytes between the two marks hold the chunk size, which is why "WAVE"
    // is looked for at byte 8.
    if (at(0, "RIFF") && at(8, "WAVE")) return true;
    // An MP4 file starts with the four-byte size of its first box, so its "ftyp" stands at byte 4.
    if (at(0, "ID3") || at(0, "fLaC") || at(0, "OggS") || at(4, "ftyp")) return true;
    // For the frame test below, the mask keeps the top three bits of the second byte: 0xfb & 0xe0
    // is 0xe0 and passes, while a JPEG's 0xd8 gives 0xc0 and does not.
    if (at(0, "\x1a\x45\xdf\xa3")) return true;  // Matroska / WebM
    // An MPEG audio or ADTS frame: eleven (MP3) or twelve (AAC) sync bits.
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
           (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0;
}

// The generation type's folder under a project's "generated" folder.
std::string takeFolder(const std::string& jobType) {
    // Every type but these two, the clone's included, goes to "qwen". OnJobEvent builds the path
    // of a finished take from this, so a folder other than the one the take was written to makes
    // keeping the sample fail.
    if (jobType == jobs::kTypeQwenDesign) return "qwen_design";
    if (jobType == jobs::kTypeQwenCustom) return "qwen_custom";
    return "qwen";
}

VoiceData dataOf(VoiceRecord r) {
    VoiceData d;
    // Assigning through the base reference fills the whole stored part in one move; only the
    // derived URL remains to be set.
    static_cast<VoiceRecord&>(d) = std::move(r);
    // Set only when the voice has a sample, so a missing URL tells the page that there is nothing
    // to play.
    if (d.SampleFile) d.SampleURL = "/voices/" + d.ID + "/sample";
    return d;
}

Error nameTaken(const std::string& name) { return errorf("a voice named {} exists", name); }

// The table's unique name index answers a race that the check before the insert could not see.
Error clashOr(const Error& e, const std::string& name) {
    const std::string& m = e.message();
    // Both parts must occur in the message: a unique clash on another column keeps its own error
    // instead of being reported as a taken name.
    if (m.find("UNIQUE") != std::string::npos && m.find("voices.name") != std::string::npos) return nameTaken(name);
    return e;
}

}  // namespace

// A voice without a sample has "sample_url" null, and "tags" is a list even when empty. References
// appear as bare file names without their folder, and the preview job's id is left out.
void to_json(nlohmann::json& j, const VoiceData& v) {
    nlohmann::json refs = nlohmann::json::array();
    for (const auto& r : v.References) refs.push_back({{"file", r.File}, {"duration", r.Duration}});
    j = nlohmann::json{{"id", v.ID},
                       {"name", v.Name},
                       {"mode", v.Mode},
                       {"language", v.Language},
                       {"ref_text", v.RefText},
                       {"references", refs},
                       {"description", v.Description},
                       {"speaker", v.Speaker},
                       {"instruction", v.Instruction},
                       {"note", v.Note},
                       {"tags", v.Tags.empty() ? nlohmann::json::array() : nlohmann::json(v.Tags)},
                       {"sample_url", v.SampleURL ? nlohmann::json(*v.SampleURL) : nlohmann::json(nullptr)},
                       {"created_at", formatRFC3339(v.CreatedAt)},
                       {"updated_at", formatRFC3339(v.UpdatedAt)}};
}

// PreviewVoice starts from these values; jobFor then adds the fields that depend on the voice's
// mode.
nlohmann::json voiceSettingsDefaults(std::string_view mode, const std::string& language) {
    nlohmann::json s = {{"language", language.empty() ? std::string("en") : language},
                        {"temperature", 0.7},
                        {"top_p", 0.85},
                        {"top_k", 40},
                        {"sample_rate", 24000},
                        {"enhance_audio", false}};
    // The voice design view's tuning.
    if (mode == kVoiceDesign) {
        s["temperature"] = 1;
        s["top_p"] = 0.9;
    }
    return s;
}

VoiceService::VoiceService(Stores stores, Queue& queue, const Workspace& workspace, jobs::JobEventFanout& jobEvents,
                           std::string voicesRoot)
    : stores_(stores), queue_(queue), workspace_(workspace), jobEvents_(jobEvents), voicesRoot_(std::move(voicesRoot)) {
    // Subscribed only after the members are set: an event may arrive from here on, and OnJobEvent
    // uses the stores, the workspace and the voices root.
    subscription_ = jobEvents_.Subscribe([this](const nlohmann::json& e) { OnJobEvent(e); });
}

// The callback holds this object's address, so it has to be withdrawn before the members are
// destroyed.
VoiceService::~VoiceService() { jobEvents_.Unsubscribe(subscription_); }

std::string VoiceService::Folder(const std::string& id) const { return joinPath(voicesRoot_, id); }

// In the stored order, and without looking at the disk; jobFor checks that each file exists.
std::vector<std::string> VoiceService::ReferencePaths(const VoiceRecord& v) const {
    std::vector<std::string> out;
    for (const auto& r : v.References) out.push_back(joinPath(Folder(v.ID), r.File));
    return out;
}

std::string VoiceService::resolve(const std::string& path) const { return workspace_.ProjectPath(path); }

void VoiceService::sweepStaging() const {
    // What a crash or a power cut left of an unfinished create or import: old enough that no
    // call of this process can still be filling it.
    const auto before = fs::file_time_type::clock::now() - kStagingLeftOver;
    std::error_code ec;
    for (fs::directory_iterator it(voicesRoot_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // With the limit of six hours, a folder last changed seven hours ago goes and one changed
        // five hours ago stays. One whose time cannot be read stays too.
        if (!it->path().filename().string().starts_with(kStagingPrefix) || it->last_write_time(sec) > before || sec)
            continue;
        fs::remove_all(it->path(), sec);
    }
}

Result<VoiceRecord> VoiceService::getRecord(const std::string& id) {
    return orNotFound(stores_.voices.GetByID(id), "voice not found: {}", id);
}

Result<std::vector<VoiceData>> VoiceService::ListVoices() {
    std::vector<VoiceData> out;
    for (auto& r : TRY(stores_.voices.List())) out.push_back(dataOf(std::move(r)));
    return out;
}

Result<VoiceData> VoiceService::GetVoice(const std::string& id) { return dataOf(TRY(getRecord(id))); }

Result<std::optional<VoiceData>> VoiceService::FindVoiceByName(const std::string& name) {
    auto found = TRY(stores_.voices.FindByName(std::string(text::trim(name))));
    // No such voice is an empty result and not an error; only a failed lookup is an error.
    if (!found) return std::optional<VoiceData>{};
    return std::optional<VoiceData>{dataOf(std::move(*found))};
}

// exceptID lets a voice keep its own name when it is updated. The check gives a clear error early,
// but two calls can both pass it; the unique index then decides, and clashOr words the error
// alike.
Status VoiceService::checkNameFree(const std::string& name, const std::string& exceptID) {
    auto found = TRY(stores_.voices.FindByName(name));
    if (found && found->ID != exceptID) return fail(nameTaken(name));
    return {};
}

Result<std::string> VoiceService::stagingFolder() {
    TRY(makeDirs(voicesRoot_));
    // Runs whenever a staging folder is asked for, so leftovers go with the next create, save or
    // import.
    sweepStaging();
    // Beside the voices, so that moving it into place is one rename; the dot keeps it apart
    // from the voice folders, whose names are ids.
    std::string path = joinPath(voicesRoot_, kStagingPrefix + newUUID());
    if (auto ec = files::createFolders(path)) return failf("mkdir {}: {}", path, ec.message());
    return path;
}

Result<std::vector<VoiceReference>> VoiceService::stageReferences(const std::vector<std::string>& paths,
                                                                  const std::string& staging) {
    const VoiceArchiveLimits limits;
    std::vector<VoiceReference> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& from = paths[i];
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0) return fail(files::sysError("stat", from, errno));
        // Larger than an archive may carry, it could be exported but never imported again.
        if (static_cast<std::uint64_t>(st.st_size) > limits.maxMemberBytes)
            return failf("recording {} is larger than {} bytes", fs::path(from).filename().string(),
                         limits.maxMemberBytes);
        std::string ext = lowerExtension(from);
        if (!isAudioExtension(ext)) ext = ".wav";
        // Numbered by position from 1, not named after the source: two recordings that share a
        // file name do not overwrite each other, and the result is a name that isPlainMemberName
        // accepts at export.
        std::string file = fmt::format("reference-{}{}", i + 1, ext);
        std::string to = joinPath(staging, file);
        TRY(files::copyFile(from, to, {.sync = true, .noFollow = true, .mode = 0644, .replace = false}));
        // The copy is probed and not the source, so the stored duration belongs to the file the
        // voice keeps. A recording that does not probe fails the whole call, and the caller's
        // guard removes what was staged.
        auto info = TRY(media::probe(to));
        out.push_back({file, info.duration});
    }
    return out;
}

// The row comes before the folder, so the unique name settles a race between two calls before any
// file is moved. If a later step fails, the row is deleted again and the caller sees that step's
// error.
Result<VoiceData> VoiceService::install(const VoiceRecord& v, const std::string& staging) {
    TRY(stores_.db.transaction([&](db::Conn& c) -> Status {
        if (auto s = repository::VoiceRepository::Insert(c, v); !s) return fail(clashOr(s.error(), v.Name));
        // Read back as every later read will, before the commit.
        TRY(repository::VoiceRepository::GetByID(c, v.ID));
        return {};
    }));
    const std::string folder = Folder(v.ID);
    std::error_code ec;
    fs::rename(staging, folder, ec);
    // Joins two failures into one result: the rename's, or that of reading back the committed row.
    // Both need the same undoing.
    auto stored = ec ? Result<VoiceRecord>(failf("move {} into place: {}", folder, ec.message())) : getRecord(v.ID);
    if (!stored) {
        (void)stores_.voices.Delete(v.ID);  // the failure at hand is what the caller must see
        // Matters when the rename worked and the read failed: the files are then no longer in
        // staging, where the caller's ScopedTree would remove them. After a failed rename they
        // still are, and the guard takes them.
        fs::remove_all(folder, ec);
        return fail(stored.error());
    }
    return dataOf(std::move(*stored));
}

Result<VoiceData> VoiceService::CreateVoice(const nlohmann::json& fields) {
    if (!fields.is_object()) return fail("a voice is an object with a name and a mode");
    VoiceRecord v;
    v.ID = newUUID();
    v.Name = TRY(checkedName(TRY(textField(fields, "name"))));
    TRY(readVoiceFields(fields, v));

    std::vector<std::string> recordings;
    // The recording ids are read for a clone only; in another mode they are ignored, whatever they
    // hold.
    if (v.Mode == kVoiceClone) {
        auto ids = fields.find("reference_audio_ids");
        if (ids != fields.end() && !ids->is_null() && !ids->is_array())
            return fail("reference_audio_ids must be a list of recording ids");
        // An absent or null list is no error here: the references stay empty, and checkModeFields
        // refuses the clone for that.
        if (ids != fields.end() && ids->is_array()) {
            for (const auto& id : *ids) {
                if (!id.is_string()) return fail("reference_audio_ids must be a list of recording ids");
                auto rec = stores_.audio.GetByID(id.get<std::string>());
                if (!rec && rec.error().is(Errc::not_found))
                    return failf("recording not found: {}", id.get<std::string>());
                if (!rec) return fail(rec.error());
                // The resolved source paths, in the order of the ids; stageReferences numbers its
                // copies in the same order.
                recordings.push_back(resolve(rec->Path));
                // Stands for the copy until the files are staged, so the mode's check sees them.
                v.References.push_back({rec->Filename, rec->Duration});
            }
        }
    }
    // Both checks come before the staging folder is made, so a refused request copies nothing.
    TRY(checkModeFields(v));
    TRY(checkNameFree(v.Name));

    const std::string staging = TRY(stagingFolder());
    ScopedTree guard(staging);
    // Replaces the provisional entries with the names and measured durations of the copies. The
    // guard above must outlive install, so that staged files also go when the insert fails.
    if (v.Mode == kVoiceClone) v.References = TRY(stageReferences(recordings, staging));
    return install(v, staging);
}

// Changes only the fields given and leaves the others as stored. Any other key is refused, "mode"
// included, so a voice keeps its mode for life. Nothing is saved until the merged record has
// passed the same checks as a new one.
Result<VoiceData> VoiceService::UpdateVoice(const std::string& id, const nlohmann::json& fields) {
    if (!fields.is_object()) return fail("voice fields must be an object");
    VoiceRecord v = TRY(getRecord(id));
    for (const auto& [key, value] : fields.items()) {
        // Wrapped as an object with one key so that the readers used for a whole voice apply here
        // too, with the same treatment of null and the same messages.
        nlohmann::json one = {{key, value}};
        if (key == "name")
            v.Name = TRY(checkedName(TRY(textField(one, "name"))));
        else if (key == "language")
            v.Language = TRY(textField(one, "language"));
        else if (key == "ref_text")
            v.RefText = TRY(textField(one, "ref_text"));
        else if (key == "description")
            v.Description = TRY(textField(one, "description"));
        else if (key == "speaker")
            v.Speaker = TRY(textField(one, "speaker"));
        else if (key == "instruction")
            v.Instruction = TRY(textField(one, "instruction"));
        else if (key == "note")
            v.Note = TRY(textField(one, "note"));
        else if (key == "tags")
            v.Tags = TRY(tagsField(one));
        else
            return failf("unknown voice field '{}'", key);
    }
    // Checks the merged record and not just the change: clearing the description of a designed
    // voice is refused, though the field itself may be empty in other modes.
    TRY(checkModeFields(v));
    TRY(checkNameFree(v.Name, v.ID));
    if (auto s = stores_.voices.Update(v); !s) return fail(clashOr(s.error(), v.Name));
    // Read again, so the caller gets the row as stored and not the copy edited here.
    return GetVoice(id);
}

Status VoiceService::DeleteVoice(const std::string& id) {
    VoiceRecord v = TRY(getRecord(id));
    // A stored id names the folder that goes: it must be one plain folder name below the root.
    if (!isSingleFolderName(v.ID)) return failf("voice {} has an id that names no folder of its own", v.ID);
    // The take of a preview under way would have nowhere to go.
    if (v.PreviewJobID) (void)queue_.Cancel(*v.PreviewJobID);  // a job that ended meanwhile needs nothing
    // The row goes first. If that fails, the files are untouched and the voice still works; if the
    // folder cannot be removed afterwards, the voice is gone all the same and the leftover is only
    // logged.
    TRY(stores_.voices.Delete(id));
    std::error_code ec;
    fs::remove_all(Folder(v.ID), ec);
    if (ec) log::printf("removing the folder of voice {}: {}", v.ID, ec.message());
    return {};
}

// Turns a stored voice into a queue job, for GenerateWithVoice and PreviewVoice alike. The
// caller's settings are taken over, but the fields that make up the voice are written on top, so a
// request cannot replace them.
Result<VoiceService::Job> VoiceService::jobFor(const VoiceRecord& v, const std::string& title, const std::string& text,
                                               nlohmann::json settings) const {
    if (settings.is_null()) settings = nlohmann::json::object();
    if (!settings.is_object()) return fail("settings must be an object");
    // A language that is absent, empty or not a text gives way to the voice's own; any other text
    // is kept and left to the check at the end.
    if (auto l = settings.find("language"); l == settings.end() || !l->is_string() || l->get<std::string>().empty())
        settings["language"] = v.Language;
    nlohmann::json payload = {{"title", title}, {"text", text}};
    Job job;
    if (v.Mode == kVoiceClone) {
        job.type = jobs::kTypeQwenGenerate;
        settings["ref_text"] = v.RefText;
        nlohmann::json wavs = nlohmann::json::array();
        for (const auto& path : ReferencePaths(v)) {
            std::error_code ec;
            // Looked up before queueing, so a lost recording is reported to the caller by name and
            // no job is made.
            if (!fs::is_regular_file(path, ec))
                return failf("reference {} of voice {} is missing", fs::path(path).filename().string(), v.Name);
            wavs.push_back(path);
        }
        payload["speaker_wavs"] = std::move(wavs);
    } else if (v.Mode == kVoiceDesign) {
        // The description is what shapes a designed speaker and is sent as "instruct". The voice's
        // Instruction is used by preset voices only.
        job.type = jobs::kTypeQwenDesign;
        settings["instruct"] = v.Description;
    } else {
        job.type = jobs::kTypeQwenCustom;
        settings["timbre"] = v.Speaker;
        settings["instruct"] = v.Instruction;
    }
    // Comes after the mode's fields are added, so that it sees the settings as they will be sent.
    TRY(speech::checkSpeechRequest(text, settings));
    payload["settings"] = std::move(settings);
    job.payload = std::move(payload);
    return job;
}

Result<std::string> VoiceService::GenerateWithVoice(const std::string& projectID, const std::string& voiceID,
                                                    const std::string& title, const std::string& text,
                                                    const nlohmann::json& settings, const JobOrigin& origin) {
    TRY(orNotFound(stores_.projects.GetByID(projectID), "project not found: {}", projectID));
    VoiceRecord v = TRY(getRecord(voiceID));
    Job job = TRY(jobFor(v, title, text, settings));
    if (!origin.Client.empty()) job.payload["client"] = origin.Client;
    // A caller that needs to know the job's id beforehand supplies it; otherwise the queue's own
    // id is returned.
    if (!origin.JobID.empty()) return queue_.EnqueueAs(origin.JobID, projectID, job.type, job.payload);
    return queue_.Enqueue(projectID, job.type, job.payload);
}

Result<std::string> VoiceService::PreviewVoice(const std::string& id, const std::string& text) {
    VoiceRecord v = TRY(getRecord(id));
    const std::string said = blank(text) ? kDefaultSampleText : text;
    Job job = TRY(jobFor(v, "Sample of " + v.Name, said, voiceSettingsDefaults(v.Mode, v.Language)));
    // Known before the job can run, so that its completion finds the voice it belongs to.
    const std::string jobID = newUUID();
    // This order matters: queued first, a quick job could complete before its id is on the voice,
    // and OnJobEvent would find no voice for it.
    TRY(stores_.voices.SetPreviewJob(id, jobID));
    // Queued without a project, so OnJobEvent looks for the take in the folder for projectless
    // jobs. If queueing fails, the id is cleared again, as no job will ever complete under it.
    if (auto queued = queue_.EnqueueAs(jobID, std::nullopt, job.type, job.payload); !queued) {
        (void)stores_.voices.SetPreviewJob(id, std::nullopt);  // the queue's error is the one to report
        return fail(queued.error());
    }
    return jobID;
}

void VoiceService::OnJobEvent(const nlohmann::json& event) {
    if (event.value("type", "") != "job_completed") return;
    const std::string jobID = event.value("job_id", "");
    auto voiceID = stores_.voices.VoiceOfPreviewJob(jobID);
    // Jobs that are no voice's preview end here, and so does a failed lookup, without a log line.
    if (!voiceID || !*voiceID) return;
    // A lambda with a Status, so that its steps can use TRY although the event handler returns
    // nothing. No caller waits for the outcome, so a failure is logged.
    auto keepSample = [&]() -> Status {
        auto job = TRY(stores_.jobs.GetByID(jobID));
        auto folder = TRY(workspace_.ProjectDir(kProjectlessFolder));
        // For a designed voice this is "generated/qwen_design/<job id>.wav" below the projectless
        // folder.
        const std::string take = joinPath(folder, "generated", takeFolder(job.JobType), jobID + ".wav");
        // Copy, then remove the take, then record the sample: the row names the file only after it
        // is in place, and a failed copy leaves the take where it was.
        TRY(files::copyFile(take, joinPath(Folder(**voiceID), kSampleFile),
                            {.sync = true, .noFollow = false, .mode = 0644, .replace = true}));
        std::error_code ec;
        fs::remove(take, ec);  // the sample is the take's only home
        return stores_.voices.SetSample(**voiceID, kSampleFile);
    };
    if (auto s = keepSample(); !s) log::printf("sample of voice {}: {}", **voiceID, s.error().message());
}

// Makes a voice out of a finished take and the job behind it. A designed take becomes the
// reference of a clone, a cloned take passes on the references it was made from, and a preset take
// passes on its speaker and instruction.
Result<VoiceData> VoiceService::SaveVoiceFromGenerated(const std::string& generatedID, const std::string& name) {
    const auto take =
        TRY(orNotFound(stores_.generated.GetByID(generatedID), "generated audio not found: {}", generatedID));
    VoiceRecord v;
    v.ID = newUUID();
    v.Name = TRY(checkedName(name));

    nlohmann::json payload = nlohmann::json::object();
    // A take without a job, a job that cannot be read and a payload that is not an object all
    // leave an empty payload. A designed take can still be saved then, from its own text and file;
    // a cloned one fails for want of references, and a preset one for want of a speaker.
    if (take.JobID.Valid) {
        auto job = stores_.jobs.GetByID(take.JobID.String);
        if (job) payload = nlohmann::json::parse(job->Payload, nullptr, false);
        if (!payload.is_object()) payload = nlohmann::json::object();
    }
    nlohmann::json settings = payload.contains("settings") && payload["settings"].is_object()
                                  ? payload["settings"]
                                  : nlohmann::json::object();
    // An absent setting and one that is not a text both read as empty, so an odd payload cannot
    // throw here.
    auto setting = [&](const char* key) {
        auto it = settings.find(key);
        return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    v.Language = setting("language");
    // An unknown language in an old payload falls back to "en" here; left as it is,
    // checkModeFields would refuse the voice.
    if (std::ranges::find(kSpeechLanguages, v.Language) == kSpeechLanguages.end()) v.Language = "en";
    const std::string takePath = resolve(take.OutputPath);
    const std::string type = take.GenerationType.Valid ? take.GenerationType.String : "";
    std::vector<std::string> references;
    if (type == "qwen_design") {
        // The designed speaker kept: what the take says, in the take's own voice, is a clone's
        // reference, which gives that speaker at every request.
        v.Mode = kVoiceClone;
        references.push_back(takePath);
        // The text stored with the take comes first; the job's payload serves only when that is
        // absent or empty.
        std::string said = take.TextPrompt.Valid ? take.TextPrompt.String : "";
        if (said.empty() && payload.contains("text") && payload["text"].is_string()) said = payload["text"];
        v.RefText = speech::withoutPauses(said);
        // A clone's request carries no description, so the one that shaped this speaker is kept as
        // a note for the user.
        v.Note = setting("instruct");
    } else if (type == "qwen") {
        v.Mode = kVoiceClone;
        // These are the recordings behind the take, not the take itself, so the new voice does not
        // become a copy of a copy. Entries that are not texts are passed over.
        if (auto wavs = payload.find("speaker_wavs"); wavs != payload.end() && wavs->is_array())
            for (const auto& w : *wavs)
                if (w.is_string()) references.push_back(resolve(w.get<std::string>()));
        v.RefText = setting("ref_text");
    } else if (type == "qwen_custom") {
        v.Mode = kVoiceCustom;
        v.Speaker = setting("timbre");
        v.Instruction = setting("instruct");
    } else {
        return failf("take {} was not made by a speech generation", generatedID);
    }
    // Provisional entries for checkModeFields, with duration 0; stageReferences replaces them with
    // the copies and their measured durations.
    for (const auto& r : references) v.References.push_back({fs::path(r).filename().string(), 0});
    // Asked before checkModeFields, whose message would not say that the take is the cause.
    if (v.Mode == kVoiceClone && v.References.empty())
        return fail("a clone voice needs at least one recording: the take's references are gone");
    TRY(checkModeFields(v));
    TRY(checkNameFree(v.Name));

    const std::string staging = TRY(stagingFolder());
    ScopedTree guard(staging);
    if (v.Mode == kVoiceClone) v.References = TRY(stageReferences(references, staging));
    // The take itself is the voice's first sample.
    if (files::copyFile(takePath, joinPath(staging, kSampleFile), {.sync = true, .noFollow = true, .mode = 0644}))
        v.SampleFile = kSampleFile;
    // A sample that could not be copied leaves SampleFile unset, and the voice is installed
    // without one. A failed copy of a reference has already ended the call.
    return install(v, staging);
}

Status VoiceService::ExportVoice(const std::string& id, const std::string& archivePath) {
    VoiceRecord v = TRY(getRecord(id));
    // Ordered, so that voice.json lists its keys as written here. Neither the id nor the times are
    // included: an import makes a new voice.
    nlohmann::ordered_json manifest = {{"format", kArchiveFormat},
                                       {"version", kArchiveVersion},
                                       {"name", v.Name},
                                       {"mode", v.Mode},
                                       {"language", v.Language},
                                       {"ref_text", v.RefText},
                                       {"references", nlohmann::ordered_json::array()},
                                       {"description", v.Description},
                                       {"speaker", v.Speaker},
                                       {"instruction", v.Instruction},
                                       {"note", v.Note},
                                       {"tags", v.Tags},
                                       {"sample", nullptr}};
    std::vector<std::pair<std::string, std::string>> members;
    // One loop fills both the manifest and the member list because ImportVoice demands that they
    // agree exactly. A reference missing on disk fails the export when the archive is written.
    for (const auto& r : v.References) {
        manifest["references"].push_back({{"file", r.File}, {"duration", r.Duration}});
        members.emplace_back(r.File, joinPath(Folder(v.ID), r.File));
    }
    if (v.SampleFile) {
        std::string path = joinPath(Folder(v.ID), *v.SampleFile);
        std::error_code ec;
        // A sample is optional: when its file is gone, the manifest keeps "sample" null and the
        // export goes on.
        if (fs::is_regular_file(path, ec)) {
            manifest["sample"] = *v.SampleFile;
            members.emplace_back(*v.SampleFile, path);
        }
    }
    return writeVoiceArchive(archivePath, manifest.dump(2), members);
}

namespace {

// An audio member of an archive: an allowed extension, the leading bytes of an audio container,
// and ffprobe finding an audio stream. Its duration is measured, never taken from the manifest.
Result<double> checkAudioMember(const std::string& path, const std::string& name) {
    // From cheap to costly: the name, then the first bytes, then ffprobe, which is started only
    // for a file that has passed the other two.
    if (!isAudioExtension(name)) return failf("{} is not an audio file name", name);
    auto fd = TRY(files::openRegular(path));
    // 16 bytes cover the longest test in looksLikeAudio, which ends with "WAVE" in bytes 8 to 11.
    char head[16] = {};
    std::size_t got = 0;
    TRY(files::readSome(fd.get(), head, sizeof head, got, path));
    if (!looksLikeAudio(std::string_view(head, got))) return failf("not an audio file: {}", name);
    auto info = TRY(media::probe(path));
    return info.duration;
}

}  // namespace

Result<VoiceData> VoiceService::ImportVoice(const std::string& archivePath, const VoiceArchiveLimits& limits) {
    const std::string staging = TRY(stagingFolder());
    ScopedTree guard(staging);
    // Unpacked straight into the staging folder, so a refusal at any later point leaves nothing
    // behind, and an accepted voice needs no second copy.
    auto names = TRY(unpackVoiceArchive(archivePath, staging, limits));
    if (std::ranges::find(names, kVoiceManifest) == names.end()) return fail("the archive holds no voice.json");
    const std::string manifestPath = joinPath(staging, kVoiceManifest);
    // Parsed without exceptions: broken JSON gives a discarded value, which is no object and is
    // refused below.
    auto manifest = nlohmann::json::parse(TRY(files::readFile(manifestPath, limits.maxManifestBytes)), nullptr, false);
    if (!manifest.is_object() || manifest.value("format", "") != kArchiveFormat)
        return fail("voice.json does not describe a voice");
    std::error_code ec;
    fs::remove(manifestPath, ec);  // a manifest left in the folder is harmless: nothing reads it

    VoiceRecord v;
    // Always a new id, so importing the same archive twice gives two voices and never replaces
    // one.
    v.ID = newUUID();
    TRY(readVoiceFields(manifest, v));
    // Kept apart from the record, since the name finally stored may get a number at the end.
    std::string name = TRY(checkedName(TRY(textField(manifest, "name"))));

    // Every member but the manifest is named once by it, as a reference or as the sample.
    std::set<std::string> listed;
    auto claim = [&](const std::string& file) -> Result<double> {
        // Besides finding missing files, this confines the manifest to names that passed
        // isPlainMemberName while unpacking, so the join with the staging folder below cannot lead
        // elsewhere.
        if (std::ranges::find(names, file) == names.end()) return failf("voice.json names {}, which is missing", file);
        // The manifest is itself among the unpacked names and passes the test above, so a
        // reference to it is turned away here.
        if (!listed.insert(file).second || file == kVoiceManifest) return failf("voice.json names {} twice", file);
        return checkAudioMember(joinPath(staging, file), file);
    };
    if (auto refs = manifest.find("references"); refs != manifest.end() && !refs->is_null()) {
        if (!refs->is_array()) return fail("references must be a list");
        for (const auto& r : *refs) {
            if (!r.is_object()) return fail("a reference must be an object with a file");
            std::string file = TRY(textField(r, "file"));
            // The duration comes from probing the file; the one in the manifest is ignored.
            double duration = TRY(claim(file));
            v.References.push_back({file, duration});
        }
    }
    if (std::string sample = TRY(textField(manifest, "sample")); !sample.empty()) {
        TRY(claim(sample));
        v.SampleFile = sample;
    }
    // The reverse of the test in claim: together they make the manifest and the archive match
    // exactly, so no unnamed file ends up in the voice's folder.
    for (const auto& n : names)
        if (n != kVoiceManifest && !listed.contains(n)) return failf("unexpected member {}", n);
    // Only a clone speaks from its references; another mode keeps none.
    if (v.Mode != kVoiceClone && !v.References.empty()) return failf("a {} voice has no references", v.Mode);
    TRY(checkModeFields(v));

    v.Name = name;
    // Numbers are appended to the archive's name, not to the last attempt: with "Narrator" and
    // "Narrator (2)" taken, the result is "Narrator (3)". The suffix counts towards the limit: a
    // taken name of 198 bytes would become 202 and is refused.
    for (int n = 2; TRY(stores_.voices.FindByName(v.Name)); ++n) {
        v.Name = fmt::format("{} ({})", name, n);
        if (v.Name.size() > kMaxNameBytes) return failf("name is longer than {} bytes", kMaxNameBytes);
    }
    // Should another call take the name after the search above, the unique index makes this fail
    // with the taken-name error; no further number is tried.
    return install(v, staging);
}

}  // namespace orvane::service
