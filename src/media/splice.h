#pragma once
// Replaces a span of a WAV file with other audio: one chunk of a long take spoken again, put
// back where the old one was. The take is streamed block by block, so memory is one block and
// the replacement.

#include <chrono>
#include <string>

#include "core/error.h"

namespace orvane::media {

// Writes to fd (the file at outPath, from offset 0) the WAV at source with its audio from start
// to end seconds replaced by the WAV at replacement, crossfaded at both seams. Both must share
// rate and encoding ("the replacement's audio format differs from the take's").
Status spliceWav(const std::string& source, double start, double end, const std::string& replacement, int fd,
                 const std::string& outPath, std::chrono::milliseconds crossfade);

}  // namespace orvane::media
