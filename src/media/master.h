#pragma once
// Mastering a chapter for a publisher or a player: loudness set by ffmpeg's loudnorm in two passes
// (measure, then apply linearly with the measured values) and a peak limit after it, then the
// encoded file measured again and held to the preset. A file that misses its preset is reported
// as such; the caller decides not to ship it.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"
#include "media/loudness.h"

namespace orvane::media {

enum class Preset { none, acx, podcast };

// "none", "acx", "podcast"; anything else is "unknown mastering preset: <name>".
Result<Preset> presetNamed(std::string_view name);
const char* presetName(Preset p);

// What the acx preset asks of every chapter file.
inline constexpr double kAcxMaxSeconds = 120 * 60;
inline constexpr double kAcxHeadTone = 0.75;  // seconds of room tone before the first word (0.5 to 1)
inline constexpr double kAcxTailTone = 2.0;   // and after the last (1 to 5)
inline constexpr double kAcxMinRMS = -23, kAcxMaxRMS = -18, kAcxMaxPeak = -3, kAcxMaxNoiseFloor = -60;
inline constexpr int kAcxRate = 44100, kAcxBitRate = 192000;
// The podcast preset.
inline constexpr double kPodcastLoudness = -16, kPodcastMaxTruePeak = -1;
// How far the integrated loudness may lie from its target.
inline constexpr double kLoudnessTolerance = 0.5;

// Whether measured levels of a file in format ("mp3", "flac", "wav", "m4b") meet the preset, and
// what they miss, one sentence each.
struct Verdict {
    bool pass = true;
    std::vector<std::string> problems;
};
Verdict judge(Preset preset, const std::string& format, const Loudness& levels);

// loudnorm's JSON report (print_format=json) out of ffmpeg's log.
struct LoudnormReport {
    double inputI = 0, inputTP = 0, inputLRA = 0, inputThresh = 0, targetOffset = 0;
    std::string normalizationType;  // "linear" or "dynamic" (after the second pass)
};
Result<LoudnormReport> readLoudnormReport(std::string_view log);

// The silence at the two ends of a file of duration seconds, from silencedetect's lines.
struct SilentEnds {
    double lead = 0, trail = 0;
};
SilentEnds readSilentEnds(std::string_view log, double duration);

struct Mastered {
    Loudness levels;  // of the file written
    Verdict verdict;
    std::string normalization;  // loudnorm's mode in the second pass; empty for "none"
};

// in mastered into out, whose extension chooses the encoding (".mp3", ".flac", ".wav"); the acx
// preset writes MP3 only, at 192 kbit/s constant bit rate, 44.1 kHz, mono, with room tone at both
// ends. out is written completely or not at all, whatever the verdict. scratch holds the
// intermediate files. Errors: a chapter too long for acx, a file with nothing audible in it,
// ffmpeg's failures.
Result<Mastered> masterFile(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                            Preset preset);

}  // namespace orvane::media
