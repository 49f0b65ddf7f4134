/*
 * Measures peak, RMS, noise floor, clipping and silences in one pass over the samples. Both
 * measureLevels overloads feed a Meter one mono sample at a time through add and then call finish
 * once, which moves the result out. Whole-file sums grow with each sample, while a closed window
 * adds one histogram entry and starts, extends or ends a silent run. Times come from frame counts
 * divided by the rate, so the order in which counters are updated and reset matters.
 */
#include "media/levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "media/wav_join.h"

namespace orvane::media {

namespace {

constexpr double kFloorDb = -120;
constexpr double kClip = 0.999;
constexpr double kWindowSeconds = 0.05;
// Window levels are kept as a histogram of tenths of a dB, so the noise floor's percentile
// needs no list of windows however long the file.
constexpr int kBinsPerDb = 10;
// 120 dB in tenths is 1200 steps; the extra bin holds 0 dB itself.
constexpr int kBins = int(-kFloorDb) * kBinsPerDb + 1;

double toDb(double amplitude) {
    // Written as a negation so that NaN gets the floor too, as does zero, whose logarithm is minus
    // infinity.
    if (!(amplitude > 0)) return kFloorDb;
    return std::max(kFloorDb, 20 * std::log10(amplitude));
}

class Meter {
public:
    Meter(int sampleRate, LevelOptions options)
        : rate_(sampleRate > 0 ? sampleRate : 1),
          options_(options),
          window_(std::max<std::int64_t>(1, std::llround(rate_ * kWindowSeconds))) {}

    void add(double x) {
        double a = std::fabs(x);
        peak_ = std::max(peak_, a);
        if (a >= kClip) ++out_.clippedSamples;
        total_ += x * x;
        windowSum_ += x * x;
        ++frames_;
        if (++windowFrames_ == window_) closeWindow();
    }

    Levels finish() {
        // The last, shorter window is closed before the run, so that windowFrames_ is 0 and endRun
        // places the end at the end of the audio.
        if (windowFrames_ > 0) closeWindow();
        endRun();
        out_.duration = double(frames_) / rate_;
        out_.peakDb = toDb(peak_);
        out_.rmsDb = frames_ ? toDb(std::sqrt(total_ / double(frames_))) : kFloorDb;
        if (windows_ > 0) {
            // The 10th percentile: the first bin whose running count reaches a tenth of the windows.
            std::int64_t want = std::max<std::int64_t>(1, (windows_ + 9) / 10), seen = 0;
            for (int i = 0; i < kBins; ++i) {
                seen += histogram_[std::size_t(i)];
                if (seen >= want) {
                    // This is the bin's lower edge: a window at -52.34 dB falls in bin 676 and
                    // reads back as -52.4.
                    out_.noiseFloorDb = kFloorDb + double(i) / kBinsPerDb;
                    break;
                }
            }
        }
        return std::move(out_);
    }

private:
    void closeWindow() {
        double db = toDb(std::sqrt(windowSum_ / double(windowFrames_)));
        // The clamp keeps windows louder than full scale in the last bin instead of past the
        // array.
        int bin = std::clamp(int(std::floor((db - kFloorDb) * kBinsPerDb)), 0, kBins - 1);
        ++histogram_[std::size_t(bin)];
        ++windows_;
        double start = double(frames_ - windowFrames_) / rate_;
        if (db < options_.silenceDb) {
            if (!inRun_) runStart_ = start, inRun_ = true;
        } else {
            // Must run before windowFrames_ is reset below, because endRun subtracts it to find
            // where this louder window began.
            endRun();
        }
        windowSum_ = 0;
        windowFrames_ = 0;
    }

    // A run ends where the window being closed began (or at the end of the audio).
    void endRun() {
        if (!inRun_) return;
        inRun_ = false;
        double end = double(frames_ - windowFrames_) / rate_;
        // The small allowance lets six 50 ms windows meet a 0.3 s minimum despite floating-point
        // rounding.
        if (end - runStart_ >= options_.minSilence - 1e-9) out_.silences.push_back({runStart_, end});
    }

    // rate_ has to stay declared before window_, whose initialiser reads it; 16000 Hz gives 800
    // frames a window.
    int rate_;
    LevelOptions options_;
    std::int64_t window_;
    Levels out_;
    double peak_ = 0, total_ = 0, windowSum_ = 0;
    std::int64_t frames_ = 0, windowFrames_ = 0, windows_ = 0;
    std::array<std::int64_t, kBins> histogram_{};
    bool inRun_ = false;
    double runStart_ = 0;
};

}  // namespace

Levels measureLevels(std::span<const float> mono, int sampleRate, LevelOptions options) {
    Meter m(sampleRate, options);
    for (float x : mono) m.add(x);
    return m.finish();
}

Result<Levels> measureLevels(const std::string& wavPath, LevelOptions options) {
    std::optional<Meter> meter;
    std::size_t width = 0;
    TRY(forEachBlock(wavPath, [&](const WavFormat& f, std::string_view samples) -> Status {
        // The rate is known only once the first block arrives, so the meter is built here and kept
        // for later blocks.
        if (!meter) {
            if (f.channels == 0 || f.sampleRate == 0) return failf("{}: WAV without channels or rate", wavPath);
            meter.emplace(int(f.sampleRate), options);
            width = f.bitsPerSample / 8;
        }
        for (std::size_t off = 0; off + f.blockAlign <= samples.size(); off += f.blockAlign) {
            double sum = 0;
            for (std::size_t c = 0; c < f.channels; ++c) sum += sampleValue(samples.data() + off + c * width, f);
            // Peak and clipping are judged on this average: 1.0 in one channel and 0 in the other
            // counts as 0.5, not clipped.
            meter->add(sum / f.channels);
        }
        return {};
    }));
    // Without a block there is nothing to measure, and the defaults stand: zero duration and
    // levels at the floor.
    if (!meter) return Levels{};
    return meter->finish();
}

}  // namespace orvane::media
