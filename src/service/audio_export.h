#pragma once
// What dataset and generated audio share: the export of a stored file and the save-dialog flow
// of a download.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "media/encoders.h"

namespace orvane::service {

// media::encodeFile with the search path's ffmpeg: "wav" is a byte copy of the stored file
// (no conversion), synced to disk; "mp3", "flac" and "opus" (Ogg Opus) are encoded. Either way the destination is replaced only by a complete, synced file: on
// failure an earlier file there is unchanged and no temporary file remains.
// "file path missing" for an empty stored path, "unsupported format: <format>" otherwise.
Status exportStoredFile(const std::string& storedPath, const std::string& format, const std::string& destination);

using media::formatOfPath;
using media::kExportFormats;

// The last element of a file path (a trailing separator is ignored; backslashes separate on
// Windows only).
std::string baseName(const std::string& path);

struct SaveDialogRequest {
    std::string title;
    std::string defaultName;
    std::vector<std::pair<std::string, std::string>> filters;  // display name, "*.ext;*.ext"
};
// The facade's save dialog: the chosen path, empty when the user cancelled.
using SaveDialog = std::function<Result<std::string>(const SaveDialogRequest&)>;

// "Save Audio" with base + "." + format (base "audio" when empty) and the one filter
// "Audio Files" / "*." + format.
SaveDialogRequest downloadDialogRequest(const std::string& base, const std::string& format);

}  // namespace orvane::service
