#pragma once
// What dataset and generated audio share: byte copies, the MP3 conversion, and the save-dialog
// flow of a download.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvane::service {

// "wav": byte copy of the stored file (no conversion), synced to disk; "mp3", "flac" and "opus"
// (Ogg Opus): ffmpeg from the search path. Either way the destination is replaced only by a complete, synced file: on
// failure an earlier file there is unchanged and no temporary file remains.
// "file path missing" for an empty stored path, "unsupported format: <format>" otherwise.
Status exportStoredFile(const std::string& storedPath, const std::string& format, const std::string& destination);

// The formats a recording or a storyline is exported in, each also its file extension.
inline constexpr const char* kExportFormats[] = {"wav", "mp3", "flac", "opus"};

// ffmpeg's encoder arguments for an output file extension (any case): MP3, FLAC, Ogg Opus, and
// 16-bit PCM for anything else.
std::vector<std::string> encoderArgs(const std::string& extension);
// The container to name for an export in format to path: none when path's extension says it
// (ffmpeg reads it from there), else the format's ("wav" for one that is not an export format).
std::vector<std::string> containerArgs(const std::string& format, const std::string& path);

// The export format a chosen file name asks for by its extension, or "" for another one.
std::string formatOfPath(const std::string& path);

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
