#pragma once
// Edits that make a new recording from a stored one: a cut, and a clean-up (noise reduction,
// loudness normalisation, silence removed at the ends). Both write 16-bit PCM WAV at the source's
// rate and channel count, so an edit never loses more than the source had, and both write through
// a pending file: the output is complete or absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

// The loudness a cleaned recording is brought to: speech references of a moderate level, well
// above the noise of a quiet room and with room for peaks below full scale.
inline constexpr double kCleanLoudness = -20;         // LUFS
inline constexpr double kCleanLoudnessTolerance = 1;  // LU
// Quieter than this, for at least kSilenceMinSeconds, counts as silence at the ends.
inline constexpr double kSilenceThresholdDb = -50;
inline constexpr double kSilenceMinSeconds = 0.2;
// Silence kept before the first and after the last sound, so a soft onset is not cut.
inline constexpr double kSilenceMargin = 0.05;

// in's [start, end) in seconds. Errors: "trim: the start must lie before the end", "trim: the
// range <start>-<end> s lies outside the recording (<duration> s)"; an end up to 50 ms past the
// recording (a waveform's rounding) is the recording's end.
Status trimToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out, double start,
                 double end);

struct CleanOptions {
    bool denoise = false;      // ffmpeg's afftdn
    bool normalize = false;    // to kCleanLoudness, measured first, then applied linearly
    bool trimSilence = false;  // silence at both ends, not within
};

// Errors: "clean: choose denoise, normalize or trim_silence", "clean: the recording holds only
// silence" (nothing to keep, or nothing to measure).
Status cleanToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                  const CleanOptions& options);

// Integrated loudness (EBU R128) in LUFS; -70 for silence.
Result<double> integratedLoudness(const Context& ctx, const Tools& tools, const std::string& path);

// --- the pure halves: ffmpeg's log read back

struct Silence {
    double start = 0, end = 0;
};
// silencedetect's "silence_start: X" / "silence_end: Y" lines, in order; a start without an end
// (silence that lasts to the end of the input) ends at the end, given as inputEnd.
std::vector<Silence> parseSilences(std::string_view log, double inputEnd);
// The span to keep between silence at the start and silence at the end of a recording of
// duration seconds, with kSilenceMargin kept on either side; nothing when all of it is silence.
struct Kept {
    double start = 0, end = 0;
};
std::optional<Kept> soundBetweenSilences(const std::vector<Silence>& silences, double duration);
// astats' overall "Number of samples: N" (per channel).
std::optional<std::int64_t> parseSampleCount(std::string_view log);
// ebur128's summary "I: -20.0 LUFS".
std::optional<double> parseIntegratedLoudness(std::string_view log);

// loudnorm's measurement (print_format=json), the values its second pass takes.
struct LoudnormMeasure {
    double inputI = 0, inputTP = 0, inputLRA = 0, inputThresh = 0, targetOffset = 0;
};
// The last JSON object in the log; an absent or non-finite value (silence measures -inf) is an
// error.
Result<LoudnormMeasure> parseLoudnormMeasure(std::string_view log);

}  // namespace orvane::media
