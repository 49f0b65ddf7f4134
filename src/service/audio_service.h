#pragma once
// A project's dataset recordings: upload into the project folder in any format ffmpeg reads,
// edits that make new recordings beside an original, the analysis that tells a good reference
// from a poor one, delete, export.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "media/edit.h"
#include "media/ffmpeg.h"
#include "repository/audio_repository.h"
#include "service/audio_analysis.h"
#include "service/audio_export.h"
#include "system/workspace.h"

namespace orvane::service {

struct AudioFile {
    std::string ID;
    std::string Filename;
    std::string Path;
    double Duration = 0;
    std::int64_t SampleRate = 0;
    std::int64_t Channels = 0;
};

// {"id","filename","path","duration","sample_rate","channels"}
void to_json(nlohmann::json& j, const AudioFile& a);

// The front-end's {"denoise": bool, "normalize": bool, "trim_silence": bool}; an absent key is
// false, any other key or kind of value is an error ("clean: unknown option <key>", "clean:
// <key> must be true or false").
Result<media::CleanOptions> readCleanOptions(const nlohmann::json& options);

class AudioService {
public:
    // installRoot: the AI runtime's folder, whose ffmpeg is used once it is installed.
    AudioService(repository::AudioRepository& repo, const Workspace& workspace, std::string installRoot = {})
        : repo_(repo), workspace_(workspace), installRoot_(std::move(installRoot)) {}

    // Copies the source into <project>/audio/raw/<id>_<name> and registers it with the duration,
    // rate and channels ffprobe reads. The project id must be a single folder name. A file with no
    // audio stream ffprobe can read is "not an audio file: <name>", and nothing is stored.
    Result<AudioFile> UploadAudio(const std::string& projectID, const std::string& sourcePath);
    // [start, end) seconds of a recording as a new one beside it, "<name> (trimmed).wav".
    Result<AudioFile> TrimAudio(const std::string& id, double start, double end);
    // A cleaned copy beside the recording, "<name> (cleaned).wav".
    Result<AudioFile> CleanAudio(const std::string& id, const media::CleanOptions& options);
    // Levels, loudness, a waveform and the badges of what makes it a poor reference, measured on
    // the recording as the speech service receives it.
    Result<AudioAnalysis> AnalyzeAudio(const std::string& id);
    // The recording as the speech service takes it (mono 24 kHz WAV), converted once and cached.
    Result<std::string> ReferencePath(const std::string& id);
    // A stored file that is already gone is not an error; its cached conversions go with it.
    Status DeleteAudio(const std::string& id);
    // format "wav" (byte copy) or "mp3" (ffmpeg).
    Status Export(const std::string& id, const std::string& format, const std::string& destination);
    Result<std::string> GetAudioPath(const std::string& id);
    Result<repository::AudioRecord> GetByID(const std::string& id) { return repo_.GetByID(id); }
    Result<std::vector<repository::AudioRecord>> ListAudio(const std::string& projectID) {
        return repo_.ListByProject(projectID);
    }
    // The facade's DownloadAudio: save dialog, then Export. A cancelled dialog exports nothing.
    Status Download(const std::string& id, const std::string& format, const SaveDialog& dialog);

private:
    media::Tools tools() const { return media::Tools::from(installRoot_); }
    // Registers what write puts at a new path beside row's file, named "<name> (<label>).wav".
    Result<AudioFile> storeBeside(const repository::AudioRecord& row, std::string_view label,
                                  const std::function<Status(const std::string& path)>& write);

    repository::AudioRepository& repo_;
    const Workspace& workspace_;
    std::string installRoot_;
};

}  // namespace orvane::service
