#pragma once
// Generated speech: delete and export (rows are written by the generation handlers).

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "repository/generated_audio_repository.h"
#include "service/audio_export.h"

namespace orvane::service {

class GeneratedAudioService {
public:
    explicit GeneratedAudioService(repository::GeneratedAudio& repo) : repo_(repo) {}

    static constexpr long long kListLimit = 100;

    // A stored file that is already gone is not an error.
    Status Delete(const std::string& id);
    Status Export(const std::string& id, const std::string& format, const std::string& destination);
    Result<repository::GeneratedAudioRecord> GetByID(const std::string& id) { return repo_.GetByID(id); }
    // Newest 100; nothing (null on the bridge) when the project has none.
    Result<std::optional<std::vector<repository::GeneratedAudioRecord>>> ListByProject(const std::string& projectID) {
        return repo_.ListByProject(projectID, kListLimit);
    }
    // The facade's DownloadGenerated: save dialog named after the title, then Export.
    Status Download(const std::string& id, const std::string& format, const SaveDialog& dialog);

private:
    repository::GeneratedAudio& repo_;
};

}  // namespace orvane::service
