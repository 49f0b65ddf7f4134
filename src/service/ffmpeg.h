#pragma once
// Running ffmpeg for an export and turning a failure into one readable error.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::service {

// Runs program (an ffmpeg) with args, its error output merged into its output, and waits for it.
// A failure reads "<what>: <exit status or start error>\n<ffmpeg's output>".
Status runFFmpeg(const std::string& program, const std::vector<std::string>& args, std::string_view what);

// runFFmpeg with the output file last: ffmpeg writes a temporary file beside outputPath (with
// the same extension, which chooses the format) that replaces outputPath only when ffmpeg has
// succeeded and the file is synced. On failure an earlier file at outputPath is unchanged and
// no temporary file remains. ffmpeg runs with -xerror, so that a write that fails at the end
// (a full disk) is a failure and not only a line of its output.
Status runFFmpegInto(const std::string& program, std::vector<std::string> args, const std::string& outputPath,
                     std::string_view what);

// The extension of the last element of path, with its dot ("" when it has none).
std::string fileExtension(const std::string& path);

}  // namespace orvane::service
