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

}  // namespace orvane::service
