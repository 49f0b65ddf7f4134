#pragma once
// The verdict on one generated chunk: what it was meant to say against what the transcriber
// heard, and the signs in the audio itself that a model went wrong (talking too fast or too
// slow for the text, long silences, clipping, rambling on well past the text). Pure: the
// transcript and the measured levels come in, the verdict goes out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "speech/wer.h"

namespace orvane::speech {

inline constexpr double kQualityMaxWerDefault = 0.2;
inline constexpr int kQualityRetriesDefault = 2;
inline constexpr int kQualityRetriesMax = 5;
// Silence inside a chunk or at its ends longer than this is a fault: the plan's own pauses are
// put between chunks, never inside one.
inline constexpr double kQualityMaxSilence = 2.0;

// "off", "flag" or "retry".
enum class QualityMode { off, flag, retry };
const char* qualityModeName(QualityMode m);
// "off" | "flag" | "retry"; anything else is an error that names the value.
Result<QualityMode> parseQualityMode(std::string_view text);
// A number from 0 to 1.
Result<double> parseQualityMaxWer(std::string_view text);
// A whole number from 0 to 5.
Result<int> parseQualityRetries(std::string_view text);

// What the audio of a chunk measured (media::Levels in the speech layer's terms).
struct AudioSigns {
    double duration = 0;        // seconds
    double longestSilence = 0;  // seconds: the longest run of silence, at the ends included
    double silentSeconds = 0;   // all runs of silence together
    std::int64_t clippedSamples = 0;
};

// Seconds of speech per character of text that a voice can plausibly take at speed 1.
struct PaceBand {
    double min = 0, max = 0;
};
// Languages written with few characters per syllable (Chinese, Japanese) speak each one longer.
PaceBand paceBand(std::string_view language, double speed = 1);

// Each fault by its stored name.
inline constexpr const char* kFaultWords = "words";        // word error rate above the limit
inline constexpr const char* kFaultFast = "too_fast";      // less time than the text needs
inline constexpr const char* kFaultSlow = "too_slow";      // more speech than the text needs
inline constexpr const char* kFaultSilence = "silence";    // a silence over kQualityMaxSilence
inline constexpr const char* kFaultClipping = "clipping";  // samples at full scale
inline constexpr const char* kFaultRambling = "rambling";  // far longer than the text explains

struct ChunkVerdict {
    WordErrors words;
    double wer = 0;
    std::vector<std::string> faults;  // in the order above
    bool passed() const { return faults.empty(); }
    // "1 word of 23 differs (WER 0.04)" or "all 23 words heard".
    std::string summary() const;
};

struct QualityLimits {
    double maxWer = kQualityMaxWerDefault;
    double maxSilence = kQualityMaxSilence;
    // Clipped samples tolerated: a few at a plosive are inaudible.
    std::int64_t maxClipped = 32;
};

ChunkVerdict judgeChunk(std::string_view expected, std::string_view heard, const AudioSigns& audio,
                        std::string_view language, double speed, const QualityLimits& limits = {});

// Of two attempts at one chunk, whether a is the better: the lower word error rate, then the
// fewer audio faults.
bool betterAttempt(const ChunkVerdict& a, const ChunkVerdict& b);

}  // namespace orvane::speech
