#pragma once
// What a finished audio file measures: loudness by EBU R128 (ffmpeg's ebur128), level, peak and
// noise floor by ffmpeg's astats, and what ffprobe says of its stream. The figures a publisher
// checks are taken from the encoded file, never from what went into the encoder.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

// A level below any that matters: what silence measures (ffmpeg says "-inf", which JSON cannot
// carry).
inline constexpr double kSilenceDB = -120;

struct Loudness {
    double duration = 0;    // seconds
    double integrated = 0;  // LUFS
    double truePeak = 0;    // dBTP
    double rms = 0;         // dBFS over the whole span
    double peak = 0;        // sample peak, dBFS
    double noiseFloor = 0;  // dBFS, the quietest short window
    int sampleRate = 0;
    int channels = 0;
    double bitRate = 0;  // bits per second as the container states it
};

// The figures of a file, or of the span [start, start + length) of it when length > 0 (a chapter
// of a joined book).
Result<Loudness> measureLoudness(const Context& ctx, const Tools& tools, const std::string& path, double start = 0,
                                 double length = 0);

// The loudness and level figures of ffmpeg's log of an ebur128 and astats run (the pure half of
// measureLoudness; duration and stream fields stay 0). "no loudness summary in ffmpeg's output"
// when a part is missing.
Result<Loudness> readLoudness(std::string_view log);

// "-inf", "inf" and numbers as ffmpeg prints them; -inf and anything unreadable below kSilenceDB
// are kSilenceDB.
double readDecibels(std::string_view text);

}  // namespace orvane::media
