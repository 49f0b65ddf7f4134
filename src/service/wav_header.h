#pragma once
// Duration, rate and channel count of an uploaded recording, from its RIFF/WAVE header.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace orvane::service {

struct AudioMetadata {
    double Duration = 0;  // seconds, whole nanoseconds
    std::int64_t SampleRate = 0;
    std::int64_t Channels = 0;
};

// Failing to open the file is the only error; anything that is not a usable WAV (an MP3, a
// truncated or implausible header) gives zeros.
Result<AudioMetadata> readAudioMetadata(const std::string& path);

}  // namespace orvane::service
