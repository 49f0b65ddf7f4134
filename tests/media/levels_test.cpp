// Levels of generated audio: silence, a tone, a clipped tone and a tone with a gap, measured from
// samples and from WAV files that span several read blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "media/levels.h"
#include "media/wav.h"
#include "support/testing.h"

namespace orvane::media {
namespace {

constexpr int kRate = 24000;

std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * kRate), 0.0f); }

std::vector<float> tone(double seconds, double amplitude, double hz = 440) {
    std::vector<float> v(std::size_t(seconds * kRate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
    return v;
}

// A tone driven past full scale and cut there, as an overloaded model's output is.
std::vector<float> clipped(double seconds, double drive) {
    auto v = tone(seconds, drive);
    for (auto& x : v) x = std::clamp(x, -1.0f, 1.0f);
    return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Expect {
    double duration, peakDb, rmsDb, noiseFloorDb;
    bool clipped;
    std::vector<Span> silences;
};

void expectLevels(const Levels& got, const Expect& want) {
    const double dbTol = 0.2, secTol = 0.051;
    EXPECT_NEAR(got.duration, want.duration, 1e-3);
    EXPECT_NEAR(got.peakDb, want.peakDb, dbTol);
    EXPECT_NEAR(got.rmsDb, want.rmsDb, dbTol);
    EXPECT_NEAR(got.noiseFloorDb, want.noiseFloorDb, dbTol);
    EXPECT_EQ(got.clippedSamples > 0, want.clipped) << got.clippedSamples;
    ASSERT_EQ(got.silences.size(), want.silences.size());
    for (std::size_t i = 0; i < want.silences.size(); ++i) {
        EXPECT_NEAR(got.silences[i].start, want.silences[i].start, secTol) << i;
        EXPECT_NEAR(got.silences[i].end, want.silences[i].end, secTol) << i;
    }
}

// The clipped tone's RMS has no short closed form: the direct sum.
double rmsDb(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return 20 * std::log10(std::sqrt(sum / double(v.size())));
}

// A sine of amplitude a has RMS a/sqrt(2): -9.03 dBFS at 0.5.
const double kHalfPeak = 20 * std::log10(0.5), kHalfRms = 20 * std::log10(0.5 / std::sqrt(2.0));

TEST(Levels, SamplesMeasuredTable) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        LevelOptions options;
        Expect want;
    };
    const double clipRms = rmsDb(clipped(1, 2.0));
    // Two seconds of tone with one second of gap: RMS is two thirds of the tone's power.
    const double gapRms = kHalfRms + 10 * std::log10(2.0 / 3.0);
    std::vector<Case> cases = {
        {"silence is one run at the floor", silence(1), {}, {1, -120, -120, -120, false, {{0, 1}}}},
        {"a tone has no silence", tone(1, 0.5), {}, {1, kHalfPeak, kHalfRms, kHalfRms, false, {}}},
        {"a clipped tone counts its flat tops", clipped(1, 2.0), {}, {1, 0, clipRms, clipRms, true, {}}},
        {"a gap between tones, silences at the ends too short",
         concat({silence(0.1), tone(1, 0.5), silence(1), tone(1, 0.5), silence(0.2)}),
         {},
         {3.3, kHalfPeak, gapRms + 10 * std::log10(3.0 / 3.3), -120, false, {{1.1, 2.1}}}},
        {"a shorter minimum keeps the ends",
         concat({silence(0.1), tone(1, 0.5), silence(1), tone(1, 0.5), silence(0.2)}),
         {-50, 0.1},
         {3.3, kHalfPeak, gapRms + 10 * std::log10(3.0 / 3.3), -120, false, {{0, 0.1}, {1.1, 2.1}, {3.1, 3.3}}}},
        {"a quiet hiss is silence at -50", tone(1, 0.001, 3000), {}, {1, -60, -63.01, -63.01, false, {{0, 1}}}},
        {"but not at -70", tone(1, 0.001, 3000), {-70, 0.3}, {1, -60, -63.01, -63.01, false, {}}},
        {"nothing at all", {}, {}, {0, -120, -120, -120, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectLevels(measureLevels(c.samples, kRate, c.options), c.want);
    }
}

// Files of several encodings and channel counts, long enough to be read in several blocks, with
// the gap placed across the first block's end.
TEST(Levels, WavFilesStreamedAcrossBlocks) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        std::uint16_t channels, bits, tag;
    };
    std::vector<Case> cases = {
        {"16-bit stereo", 2, 16, kWavPCM}, {"24-bit mono", 1, 24, kWavPCM}, {"float stereo", 2, 32, kWavFloat}};
    auto mono = concat({tone(10, 0.5), silence(2), tone(4, 0.5)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = pcmFormat(kRate, c.channels, c.bits, c.tag);
        std::string data;
        for (float x : mono) {
            for (int ch = 0; ch < c.channels; ++ch) {
                if (c.tag == kWavFloat) {
                    data.append(reinterpret_cast<const char*>(&x), 4);
                } else {
                    auto v = std::int32_t(std::lround(double(x) * ((1 << (c.bits - 1)) - 1)));
                    for (int b = 0; b < c.bits / 8; ++b) data.push_back(char((v >> (8 * b)) & 0xFF));
                }
            }
        }
        ASSERT_GT(data.size(), std::size_t(1 << 20));
        std::string path = dir.file("levels.wav");
        testing::writeFile(path, wavBytes(f, data));
        auto got = measureLevels(path);
        ASSERT_OK(got);
        expectLevels(*got, {16, kHalfPeak, kHalfRms + 10 * std::log10(14 / 16.0), -120, false, {{10, 12}}});
    }
}

TEST(Levels, FileErrors) {
    testing::TempDir dir;
    EXPECT_FALSE(measureLevels(dir.file("missing.wav")));
    testing::writeFile(dir.file("text.wav"), "not audio at all");
    EXPECT_ERROR(measureLevels(dir.file("text.wav")), "not a WAV file");
}

}  // namespace
}  // namespace orvane::media
