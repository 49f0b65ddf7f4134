/*
 * Keeps each recording as a file on disk plus a row in the repository, and holds the two in step.
 * New recordings, uploaded or derived, take the same path: write the file under a fresh id, probe
 * it, create the row, and only then disarm the UploadCleanup that would otherwise delete the file.
 * Methods that take a recording's id look up its row first, and a failed lookup ends them before
 * any file is touched. Deletion runs the other way round, with the file first and the row last.
 */
#include "service/audio_service.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "core/uuid.h"
#include "media/levels.h"
#include "media/probe.h"
#include "media/reference.h"
#include "media/waveform.h"
#include "system/environment.h"
#include "system/files.h"

namespace fs = std::filesystem;

namespace orvane::service {

void to_json(nlohmann::json& j, const AudioFile& a) {
    j = nlohmann::json{{"id", a.ID},
                       {"filename", a.Filename},
                       {"path", a.Path},
                       {"duration", a.Duration},
                       {"sample_rate", a.SampleRate},
                       {"channels", a.Channels}};
}

Result<media::CleanOptions> readCleanOptions(const nlohmann::json& options) {
    media::CleanOptions out;
    if (options.is_null()) return out;
    if (!options.is_object()) return fail("clean: the options must be an object");
    // Each name points at a member of out, so the loop writes a value straight through the pointer
    // it finds; a further option needs just a row here.
    const std::pair<const char*, bool*> known[] = {
        {"denoise", &out.denoise}, {"normalize", &out.normalize}, {"trim_silence", &out.trimSilence}};
    for (const auto& [key, value] : options.items()) {
        auto it = std::ranges::find_if(known, [&](const auto& k) { return key == k.first; });
        if (it == std::end(known)) return failf("clean: unknown option {}", key);
        if (!value.is_boolean()) return failf("clean: {} must be true or false", key);
        *it->second = value.get<bool>();
    }
    return out;
}

namespace {

// Undoes what a failed upload left behind, so that no orphan file (and no folder that the next
// start would register as a project) remains.
struct UploadCleanup {
    std::string file;
    std::string createdProjectDir;
    bool armed = true;
    ~UploadCleanup() {
        // An early return arrives here with armed still set. Errors of the removal itself are
        // dropped, so the caller gets the one that ended the work.
        if (!armed) return;
        std::error_code ec;
        if (!file.empty()) fs::remove(file, ec);
        if (!createdProjectDir.empty()) fs::remove_all(createdProjectDir, ec);
    }
};

}  // namespace

Result<AudioFile> AudioService::UploadAudio(const std::string& projectID, const std::string& sourcePath) {
    auto projectDir = TRY(workspace_.ProjectDir(projectID));
    std::string name = baseName(sourcePath);
    std::string id = newUUID();

    UploadCleanup cleanup;
    std::error_code ec;
    // Asked before makeDirs creates the folder: a project folder that was already there must
    // survive a failed upload, since remove_all would take its other recordings too.
    if (!fs::exists(projectDir, ec)) cleanup.createdProjectDir = projectDir;
    std::string folder = joinPath(projectDir, "audio", "raw");
    TRY(makeDirs(folder));

    std::string destination = joinPath(folder, id + "_" + name);
    // Set before the copy starts, so that a partly written file is removed as well.
    cleanup.file = destination;
    TRY(files::copyFile(sourcePath, destination));
    // The copy is what is probed: the source may change or vanish meanwhile, the copy is what is kept.
    auto meta = media::probe(Context::background(), tools(), destination);
    if (!meta) {
        if (meta.error().message().starts_with("not an audio file")) return failf("not an audio file: {}", name);
        return fail(meta.error());
    }
    AudioFile stored{id, name, destination, meta->duration, meta->sampleRate, meta->channels};
    TRY(repo_.Create(id, projectID, name, destination, stored.Duration, stored.SampleRate, stored.Channels));
    cleanup.armed = false;
    return stored;
}

// The new name comes from the stem of row.Filename and the folder from row.Path: "take.mp3" with
// the label "trimmed" becomes "take (trimmed).wav", stored with the new id and "_" in front.
Result<AudioFile> AudioService::storeBeside(const repository::AudioRecord& row, std::string_view label,
                                            const std::function<Status(const std::string& path)>& write) {
    const std::string id = newUUID();
    const std::string name = fmt::format("{} ({}).wav", fs::path(row.Filename).stem().string(), label);
    const std::string destination = joinPath(fs::path(row.Path).parent_path().string(), id + "_" + name);
    // createdProjectDir stays empty because the folder already belongs to the original; a failure
    // removes just the new file.
    UploadCleanup cleanup{.file = destination, .createdProjectDir = {}};
    TRY(write(destination));
    // Read from the written file, not worked out from the request, because an edit such as
    // trimming silence changes the length.
    auto meta = TRY(media::probe(Context::background(), tools(), destination));
    AudioFile stored{id, name, destination, meta.duration, meta.sampleRate, meta.channels};
    TRY(repo_.Create(id, row.ProjectID, name, destination, stored.Duration, stored.SampleRate, stored.Channels));
    cleanup.armed = false;
    return stored;
}

Result<AudioFile> AudioService::TrimAudio(const std::string& id, double start, double end) {
    auto row = TRY(repo_.GetByID(id));
    // The lambda borrows row, start and end by reference; storeBeside calls it before returning
    // and must not keep it for later.
    return storeBeside(row, "trimmed", [&](const std::string& out) {
        return media::trimToWav(Context::background(), tools(), row.Path, out, start, end);
    });
}

Result<AudioFile> AudioService::CleanAudio(const std::string& id, const media::CleanOptions& options) {
    auto row = TRY(repo_.GetByID(id));
    return storeBeside(row, "cleaned", [&](const std::string& out) {
        return media::cleanToWav(Context::background(), tools(), row.Path, out, options);
    });
}

Result<std::string> AudioService::ReferencePath(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    return media::referenceWav(Context::background(), tools(), row.Path);
}

Result<AudioAnalysis> AudioService::AnalyzeAudio(const std::string& id) {
    const Context ctx = Context::background();
    auto row = TRY(repo_.GetByID(id));
    // Everything below is measured on this converted file, not on row.Path, so the figures
    // describe what a clone is made from.
    const std::string wav = TRY(media::referenceWav(ctx, tools(), row.Path));
    AudioAnalysis a;
    const media::Levels levels = TRY(media::measureLevels(wav));
    a.duration = levels.duration;
    a.peak_db = levels.peakDb;
    a.rms_db = levels.rmsDb;
    a.noise_floor_db = levels.noiseFloorDb;
    a.clipped_samples = levels.clippedSamples;
    a.loudness_lufs = TRY(media::integratedLoudness(ctx, tools(), wav));
    a.peaks = TRY(media::waveformPeaks(wav, kWaveformPoints));
    // Has to come after the measurements: on a fresh struct the defaults, a duration of 0 and an
    // rms_db of -120, would earn "too_short" and "too_quiet".
    a.badges = referenceBadges(a);
    return a;
}

Status AudioService::DeleteAudio(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    media::removeReferenceCaches(row.Path);
    std::error_code ec;
    fs::remove(row.Path, ec);
    // A file that can't be removed keeps its row, so the recording stays listed and the deletion
    // can be tried again.
    if (ec && ec != std::errc::no_such_file_or_directory) return failf("remove {}: {}", row.Path, ec.message());
    return repo_.Delete(id);
}

Status AudioService::Export(const std::string& id, const std::string& format, const std::string& destination) {
    auto row = TRY(repo_.GetByID(id));
    return exportStoredFile(row.Path, format, destination);
}

Result<std::string> AudioService::GetAudioPath(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    return row.Path;
}

Status AudioService::Download(const std::string& id, const std::string& format, const SaveDialog& dialog) {
    auto row = TRY(repo_.GetByID(id));
    auto chosen = TRY(dialog(downloadDialogRequest(row.Filename, format)));
    if (chosen.empty()) return {};
    // A name typed with another known extension gets that format, not a mislabelled file.
    auto typed = formatOfPath(chosen);
    // With format "mp3", a chosen "take.flac" is exported as flac, while a name whose extension
    // gives no known format is exported as mp3 under the name as typed.
    return Export(id, typed.empty() ? format : typed, chosen);
}

}  // namespace orvane::service
