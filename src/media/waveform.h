#pragma once
// The outline a waveform view draws: the loudest sample of each of a few hundred equal slices of
// a recording, read in one pass over the file with a fixed buffer, however long it is.

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::media {

// At most count absolute peaks in 0..1 over the whole of a 16-bit PCM WAV file (the loudest
// channel), one per slice of equal length; fewer when the file has fewer frames. Errors: the
// file's, "not a WAV file" and the like from the header, "waveform: 16-bit PCM expected".
Result<std::vector<float>> waveformPeaks(const std::string& wavPath, std::size_t count);

}  // namespace orvane::media
