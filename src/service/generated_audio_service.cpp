/*
 * Removes generated speech or exports it in a requested format, finding the file through its
 * database row each time, so a failed lookup leaves the disk untouched.
 */
#include "service/generated_audio_service.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace orvane::service {

Status GeneratedAudioService::Delete(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    std::error_code ec;
    fs::remove(row.OutputPath, ec);
    // The row survives a failed removal, so the delete can be repeated.
    if (ec && ec != std::errc::no_such_file_or_directory) return failf("remove {}: {}", row.OutputPath, ec.message());
    return repo_.Delete(id);
}

Status GeneratedAudioService::Export(const std::string& id, const std::string& format, const std::string& destination) {
    auto row = TRY(repo_.GetByID(id));
    return exportStoredFile(row.OutputPath, format, destination);
}

Status GeneratedAudioService::Download(const std::string& id, const std::string& format, const SaveDialog& dialog) {
    auto row = TRY(repo_.GetByID(id));
    auto chosen = TRY(dialog(downloadDialogRequest(row.Title.Valid ? row.Title.String : "", format)));
    // An empty choice ends the download as a success, with nothing exported.
    if (chosen.empty()) return {};
    return Export(id, format, chosen);
}

}  // namespace orvane::service
