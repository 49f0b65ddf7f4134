#include "service/audio_service.h"

#include <filesystem>

#include "core/uuid.h"
#include "media/wav.h"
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

namespace {

// Undoes what a failed upload left behind, so that no orphan file (and no folder that the next
// start would register as a project) remains.
struct UploadCleanup {
    std::string file;
    std::string createdProjectDir;
    bool armed = true;
    ~UploadCleanup() {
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
    if (!fs::exists(projectDir, ec)) cleanup.createdProjectDir = projectDir;
    std::string folder = joinPath(projectDir, "audio", "raw");
    TRY(makeDirs(folder));

    std::string destination = joinPath(folder, id + "_" + name);
    cleanup.file = destination;
    TRY(files::copyFile(sourcePath, destination));
    auto meta = TRY(media::readWavInfo(destination));
    if (auto st = repo_.Create(id, projectID, name, destination, meta.Duration, meta.SampleRate, meta.Channels); !st)
        return fail(st.error());
    cleanup.armed = false;
    return AudioFile{id, name, destination, meta.Duration, meta.SampleRate, meta.Channels};
}

Status AudioService::DeleteAudio(const std::string& id) {
    auto row = TRY(repo_.GetByID(id));
    std::error_code ec;
    fs::remove(row.Path, ec);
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
    return Export(id, typed.empty() ? format : typed, chosen);
}

}  // namespace orvane::service
