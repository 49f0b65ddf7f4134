/*
 * Stores and reads storylines with their tracks and clips, and exports the unmuted ones as a
 * single audio file. GetStoryline() assembles the tree from separate queries; PlanExport() walks
 * that tree and turns it into resolved paths, millisecond starts and encoder arguments;
 * ExportStoryline() hands the plan to the mixer. Adding a track is serialised per storyline,
 * because its position depends on the tracks already there.
 */
#include "service/storyline_service.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/ranges.h>

#include "core/context.h"
#include "core/text.h"
#include "core/uuid.h"
#include "media/encoders.h"
#include "media/mix.h"

namespace orvane::service {

namespace fs = std::filesystem;

namespace {

// A missing value is written as an explicit null, so the member is present in either case.
nlohmann::json optionalText(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nullptr; }

// Keeps "no list" and "empty list" apart: the first becomes null, the second [].
template <class T>
nlohmann::json optionalList(const std::optional<std::vector<T>>& v) {
    return v ? nlohmann::json(*v) : nullptr;
}

// A stored path that is not absolute is taken relative to base.
std::string resolveAgainst(const std::string& base, const std::string& path) {
    if (fs::path(path).is_absolute()) return path;
    return joinPath(base, path);
}

}  // namespace

void to_json(nlohmann::json& j, const StorylineClipData& c) {
    j = nlohmann::json{{"id", c.ID},
                       {"audio_id", optionalText(c.AudioID)},
                       {"generated_id", optionalText(c.GeneratedID)},
                       {"title", c.Title},
                       {"start", c.Start},
                       {"duration", c.Duration}};
}

void to_json(nlohmann::json& j, const StorylineTrackData& t) {
    j = nlohmann::json{{"id", t.ID}, {"muted", t.Muted}, {"position", t.Position}, {"clips", optionalList(t.Clips)}};
}

void to_json(nlohmann::json& j, const StorylineData& s) {
    j = nlohmann::json{{"id", s.ID}, {"project_id", s.ProjectID}, {"name", s.Name}, {"tracks", optionalList(s.Tracks)}};
}

// The dot must come after the last separator, so "take.mp3/part" has no extension, while
// "Song.MP3" counts as MP3. Both slash styles are recognised on every platform.
bool isMP3Path(const std::string& path) {
    auto sep = path.find_last_of("/\\");
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
    return text::lower(std::string_view(path).substr(dot)) == ".mp3";
}

Result<StorylineData> StorylineService::CreateStoryline(const std::string& projectID, const std::string& name) {
    std::string id = newUUID();
    TRY(repo.CreateStoryline(id, projectID, name));
    std::string trackID = newUUID();
    TRY(repo.CreateTrack(trackID, id, 0));
    // The new storyline is returned with its first, empty track at position 0, built from the
    // values just inserted rather than read back.
    StorylineTrackData track{trackID, false, 0, std::vector<StorylineClipData>{}};
    return StorylineData{id, projectID, name, std::vector<StorylineTrackData>{track}};
}

// Tracks are not loaded here; each entry carries an empty list, and GetStoryline() fetches the
// real ones.
Result<std::vector<StorylineData>> StorylineService::ListStorylines(const std::string& projectID) {
    auto rows = TRY(repo.ListByProject(projectID));
    std::vector<StorylineData> out;
    if (rows) {
        for (auto& s : *rows)
            out.push_back(StorylineData{s.ID, s.ProjectID, s.Name, std::vector<StorylineTrackData>{}});
    }
    return out;
}

// A failed title lookup is not an error: the title found so far stays, at worst "Audio". When both
// ids are set, the generated title replaces the audio one.
std::string StorylineService::clipTitle(const repository::StorylineClip& clip) {
    std::string title = "Audio";
    if (clip.AudioID) {
        if (auto t = repo.GetAudioTitle(*clip.AudioID)) title = std::move(*t);
    }
    if (clip.GeneratedID) {
        if (auto t = repo.GetGeneratedTitle(*clip.GeneratedID)) title = std::move(*t);
    }
    return title;
}

// Fills in only the id and the tracks; project and name stay empty, so PlanExport() reads the
// storyline's row for itself. Tracks or clips stay null when the repository returns no list.
Result<StorylineData> StorylineService::GetStoryline(const std::string& storylineID) {
    StorylineData data{storylineID, "", "", std::nullopt};
    auto tracks = TRY(repo.ListTracks(storylineID));
    if (!tracks) return data;
    std::vector<StorylineTrackData> out;
    for (const auto& t : *tracks) {
        StorylineTrackData td{t.ID, t.Muted, t.Position, std::nullopt};
        auto clips = TRY(repo.ListClips(t.ID));
        if (clips) {
            std::vector<StorylineClipData> cs;
            for (const auto& c : *clips)
                cs.push_back(StorylineClipData{c.ID, c.AudioID, c.GeneratedID, clipTitle(c), c.Start, c.Duration});
            td.Clips = std::move(cs);
        }
        out.push_back(std::move(td));
    }
    data.Tracks = std::move(out);
    return data;
}

// The map holds weak references and the callers own the mutex, so simultaneous calls for one
// storyline get the same one and it vanishes with the last of them. locksMu_ covers only this
// lookup, not the track insertion.
std::shared_ptr<std::mutex> StorylineService::trackCreationLock(const std::string& storylineID) {
    std::lock_guard lk(locksMu_);
    // Drop locks nobody holds any more so the map does not grow with every storyline ever seen.
    std::erase_if(trackLocks_, [](const auto& kv) { return kv.second.expired(); });
    // A storyline not in the map gets an empty slot here, whose lock() yields null and leads to a
    // new mutex.
    auto& slot = trackLocks_[storylineID];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

Result<StorylineTrackData> StorylineService::CreateTrack(const std::string& storylineID) {
    std::string id = newUUID();
    // Reading and inserting are two statements: without the lock two calls could read the same
    // highest position and store the same next one.
    auto lock = trackCreationLock(storylineID);
    // Declared after the shared pointer, so the mutex is unlocked before the last reference to it
    // can go.
    std::lock_guard lk(*lock);
    auto tracks = TRY(repo.ListTracks(storylineID));
    // One past the highest position in use, not the number of tracks: after a delete the count
    // would hand out a position that a remaining track still holds.
    long long position = 0;
    // With positions 0 and 2 left after a delete, the next is 3, where the count would give 2
    // again. Without tracks it is 0.
    if (tracks)
        for (const auto& t : *tracks) position = std::max(position, t.Position + 1);
    TRY(repo.CreateTrack(id, storylineID, position));
    return StorylineTrackData{id, false, position, std::vector<StorylineClipData>{}};
}

Result<StorylineClipData> StorylineService::AddClip(const std::string& trackID,
                                                    const std::optional<std::string>& audioID,
                                                    const std::optional<std::string>& generatedID, double start,
                                                    double duration) {
    std::string id = newUUID();
    TRY(repo.CreateClip(id, trackID, audioID, generatedID, start, duration));
    // The title comes back empty; GetStoryline() looks it up when the clip is read.
    return StorylineClipData{id, audioID, generatedID, "", start, duration};
}

Result<ExportPlan> StorylineService::PlanExport(const Environment& env, const std::string& storylineID,
                                                const std::string& outputPath, const std::string& format) {
    auto data = TRY(GetStoryline(storylineID));
    auto row = TRY(repo.GetStoryline(storylineID));
    auto projectPath = TRY(repo.GetProjectPath(row.ProjectID));
    // Paths resolve in two steps: a relative project path against the workspace root, then a
    // relative clip path against the project folder.
    std::string projectDir = resolveAgainst(env.WorkspaceRoot, projectPath);

    ExportPlan plan;
    plan.tools = media::Tools::from(env.InstallRoot);
    for (const auto& track : data.Tracks.value_or(std::vector<StorylineTrackData>{})) {
        if (track.Muted) continue;
        for (const auto& clip : track.Clips.value_or(std::vector<StorylineClipData>{})) {
            // A clip without a source has nothing to mix and is skipped. When both ids are set,
            // the audio file is the one used.
            if (!clip.AudioID && !clip.GeneratedID) continue;
            auto source =
                TRY(clip.AudioID ? repo.GetAudioPath(*clip.AudioID) : repo.GetGeneratedPath(*clip.GeneratedID));
            std::string path = resolveAgainst(projectDir, source);
            std::error_code ec;
            // The error_code form does not throw, so a path that cannot be examined is reported as
            // missing too. One missing file fails the whole export rather than leaving a silent
            // gap.
            if (!fs::exists(path, ec)) return failf("audio file not found: {}", path);
            // Out-of-range starts would make the millisecond conversion undefined.
            double ms = std::trunc(clip.Start * 1000);
            // A start of 1.2345 s is cut to 1234 ms. The limit of 9e15 lies well inside long long
            // and below 2^53, where a double still holds whole numbers exactly.
            if (!std::isfinite(ms) || std::fabs(ms) > 9e15) return failf("invalid clip start: {}", clip.Start);
            plan.clips.push_back(media::MixClip{std::move(path), clip.Duration, static_cast<long long>(ms)});
        }
    }
    // Also reached when every track is muted, so no export is attempted without input.
    if (plan.clips.empty()) return fail("no audio clips to export");

    // The format found in the output path wins; the format argument counts only when the path
    // yields none.
    std::string chosen = media::formatOfPath(outputPath);
    if (chosen.empty()) chosen = format;
    plan.encoder = media::encoderArgs("." + chosen);
    auto container = media::containerArgs(chosen, outputPath);
    plan.encoder.insert(plan.encoder.end(), container.begin(), container.end());
    return plan;
}

Status StorylineService::ExportStoryline(const Environment& env, const std::string& storylineID,
                                         const std::string& outputPath, const std::string& format) {
    auto plan = TRY(PlanExport(env, storylineID, outputPath, format));
    const Context& ctx = Context::background();
    // Partial mixes of a long storyline go beside the output: the disk the user chose has room
    // for the result, and the temporary folder may be memory.
    std::optional<media::ScratchDir> scratch;
    // The scratch folder is declared outside the branch because the partial mixes in it must last
    // until runMix() has finished. With no more clips than mixGroup_, the layout stays at its
    // default and no folder is made.
    media::MixLayout layout;
    if (plan.clips.size() > mixGroup_) {
        scratch.emplace(TRY(media::ScratchDir::create(fs::path(outputPath).parent_path().string())));
        // Must come before planMix(), which takes the clips by move and leaves none to measure.
        layout = media::mixLayout(ctx, plan.tools, plan.clips);
    }
    auto steps =
        media::planMix(std::move(plan.clips), kExportLoudness, layout, scratch ? scratch->path() : "", mixGroup_);
    return media::runMix(ctx, plan.tools, steps, plan.encoder, outputPath, "ffmpeg export failed");
}

}  // namespace orvane::service
