/*
 * Reads the quality settings from text and judges one generated chunk by its transcript and its
 * audio measurements. judgeChunk takes the word errors from wordErrors, compares the pace with the
 * band from paceBand and collects the names of the faults it finds. betterAttempt then ranks two
 * such verdicts. Nothing is kept between calls.
 */
#include "speech/quality.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "speech/speech_text.h"

namespace orvane::speech {

namespace {

// Below this many characters a chunk's pace says little: one word may be drawn out or clipped
// short by the voice without anything being wrong.
constexpr std::size_t kPaceMinChars = 24;
// Rambling: more than this many times the longest plausible length, plus a breath.
constexpr double kRamblingFactor = 2.0, kRamblingSlack = 1.5;

// The whole trimmed text must be consumed, so "0.2x" is an error and not 0.2.
Result<double> parseNumber(std::string_view text) {
    text = text::trim(text);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return failf("not a number: \"{}\"", text);
    return v;
}

}  // namespace

// The default branch also covers a value outside the enum, which reads as "off".
const char* qualityModeName(QualityMode m) {
    switch (m) {
        case QualityMode::flag:
            return "flag";
        case QualityMode::retry:
            return "retry";
        default:
            return "off";
    }
}

// Compared exactly: unlike the numbers below, the text is neither trimmed nor folded to lower
// case.
Result<QualityMode> parseQualityMode(std::string_view text) {
    if (text == "off") return QualityMode::off;
    if (text == "flag") return QualityMode::flag;
    if (text == "retry") return QualityMode::retry;
    return failf("qc_mode must be off, flag or retry, not \"{}\"", text);
}

// parseNumber's own message is replaced, so bad syntax and a number outside the range give the
// same error.
Result<double> parseQualityMaxWer(std::string_view text) {
    auto v = parseNumber(text);
    if (!v || *v < 0 || *v > 1) return failf("qc_max_wer must be a number from 0 to 1, not \"{}\"", text);
    return *v;
}

Result<int> parseQualityRetries(std::string_view text) {
    text = text::trim(text);
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing stops at the first character that is no digit, so "2.5" leaves ".5" over and is
    // refused.
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > kQualityRetriesMax)
        return failf("qc_retries must be a whole number from 0 to {}, not \"{}\"", kQualityRetriesMax, text);
    return v;
}

PaceBand paceBand(std::string_view language, double speed) {
    const std::string l = text::lower(language);
    const bool syllabic = l == "zh" || l == "ja" || l == "chinese" || l == "japanese" || l.starts_with("zh-") ||
                          l == "yue" || l == "cantonese";
    PaceBand b = syllabic ? PaceBand{0.10, 0.60} : PaceBand{0.030, 0.160};
    // Faster speech takes less time per character: at speed 2 the band 0.030 to 0.160 becomes
    // 0.015 to 0.080. A speed of 0 or less leaves the band as it is.
    if (speed > 0) b.min /= speed, b.max /= speed;
    return b;
}

std::string ChunkVerdict::summary() const {
    const std::size_t n = words.reference, e = words.errors();
    if (e == 0) return fmt::format("all {} word{} heard", n, n == 1 ? "" : "s");
    return fmt::format("{} word{} of {} differ{} (WER {:.2f})", e, e == 1 ? "" : "s", n, e == 1 ? "s" : "", wer);
}

ChunkVerdict judgeChunk(std::string_view expected, std::string_view heard, const AudioSigns& audio,
                        std::string_view language, double speed, const QualityLimits& limits) {
    ChunkVerdict v;
    v.words = wordErrors(expected, heard, language);
    v.wer = v.words.rate();
    // The small tolerance keeps a rate that equals the limit from failing through rounding.
    if (v.wer > limits.maxWer + 1e-9) v.faults.emplace_back(kFaultWords);

    const std::size_t chars = countChars(expected);
    const PaceBand band = paceBand(language, speed);
    if (chars >= kPaceMinChars) {
        // Silence is taken out so that pauses do not pass for slow speech; the floor of 0 covers
        // silence measured as longer than the chunk.
        const double speech = std::max(0.0, audio.duration - audio.silentSeconds);
        const double perChar = speech / double(chars);
        if (perChar < band.min) v.faults.emplace_back(kFaultFast);
        // Uses the full duration, silence included, and takes the place of "too slow" when both
        // would apply. For 100 characters and a band up to 0.160, speech over 16 s is slow and a
        // chunk over 2 * 0.160 * 100 + 1.5 = 33.5 s is rambling.
        if (audio.duration > kRamblingFactor * band.max * double(chars) + kRamblingSlack)
            v.faults.emplace_back(kFaultRambling);
        else if (perChar > band.max)
            v.faults.emplace_back(kFaultSlow);
    }
    // This check and the next apply to short chunks as well.
    if (audio.longestSilence > limits.maxSilence) v.faults.emplace_back(kFaultSilence);
    if (audio.clippedSamples > limits.maxClipped) v.faults.emplace_back(kFaultClipping);
    // Stored in one order whatever found them first.
    static const char* const kOrder[] = {kFaultWords,   kFaultFast,     kFaultSlow,
                                         kFaultSilence, kFaultClipping, kFaultRambling};
    // Only names listed in kOrder survive this step, so a new fault must be added there too.
    std::vector<std::string> ordered;
    for (const char* f : kOrder)
        if (std::find(v.faults.begin(), v.faults.end(), f) != v.faults.end()) ordered.emplace_back(f);
    v.faults = std::move(ordered);
    return v;
}

// A strict comparison: two equal attempts give false in either order, so a tie never favours a.
bool betterAttempt(const ChunkVerdict& a, const ChunkVerdict& b) {
    if (a.wer != b.wer) return a.wer < b.wer;
    auto audioFaults = [](const ChunkVerdict& v) {
        // The word fault is left out because the error rates were already compared, and are equal
        // here.
        return std::count_if(v.faults.begin(), v.faults.end(), [](const std::string& f) { return f != kFaultWords; });
    };
    return audioFaults(a) < audioFaults(b);
}

}  // namespace orvane::speech
