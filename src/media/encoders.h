#pragma once
// The formats audio leaves the system in, and how ffmpeg writes each.

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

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

// A stored file in format at destination. "wav": a byte copy (no conversion), synced to disk;
// "mp3", "flac" and "opus" (Ogg Opus): encoded by tools.ffmpeg. Either way the destination is
// replaced only by a complete, synced file: on failure an earlier file there is unchanged and no
// temporary file remains. "file path missing" for an empty stored path, "unsupported format:
// <format>" otherwise.
Status encodeFile(const Tools& tools, const std::string& storedPath, const std::string& format,
                  const std::string& destination);

// Any audio ffmpeg reads, as 16-bit PCM WAV of rate and channels holding at most maxSeconds
// (0: all of it), written to out only when complete. Errors read "<what>: ..." with ffmpeg's output.
Status convertToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out, int rate,
                    int channels, double maxSeconds, std::string_view what);

}  // namespace orvane::media
