#pragma once
// Changing the speed of speech without changing its pitch.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"
#include "media/wav.h"

namespace orvane::media {

// Time-stretches the WAV at in into the file at out through filter (ffmpeg's atempo chain),
// keeping the sample rate and sample format. Errors read "change speed: ..." with ffmpeg's output.
Status stretchWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                  const std::string& filter, const WavFormat& format);

}  // namespace orvane::media
