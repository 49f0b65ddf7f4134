#pragma once
// A project's dataset recordings: upload into the project folder, delete, export.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "repository/audio_repository.h"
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

class AudioService {
public:
    AudioService(repository::AudioRepository& repo, const Workspace& workspace) : repo_(repo), workspace_(workspace) {}

    // Copies the source into <project>/audio/raw/<id>_<name> and registers it. The project id
    // must be a single folder name.
    Result<AudioFile> UploadAudio(const std::string& projectID, const std::string& sourcePath);
    // A stored file that is already gone is not an error.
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
    repository::AudioRepository& repo_;
    const Workspace& workspace_;
};

}  // namespace orvane::service
