// References as the speech service takes them, cached beside the original, and the waveform the
// reference library draws. Real ffmpeg and ffprobe on files made on the spot.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "media/reference.h"
#include "media/wav.h"
#include "media/waveform.h"
#include "support/ffmpeg_audio.h"
#include "support/testing.h"

namespace orvane::media {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ffprobe;
using orvane::testing::makeAudio;

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Reference, ConvertedOnceBesideTheOriginalAndAgainWhenItIsReplaced) {
    testing::TempDir tmp;
    const std::string original = tmp.file("take.mp3");
    makeAudio(original, "sine=f=440:d=2:r=48000", {"-ac", "2"});
    const std::string before = testing::readFile(original);

    auto first = referenceWav(Context::background(), Tools{}, original);
    ASSERT_OK(first);
    EXPECT_EQ(fs::path(*first).parent_path(), fs::path(tmp.file(".references")));
    auto p = ffprobe(*first);
    EXPECT_EQ(p.codec, "pcm_s16le");
    EXPECT_EQ(p.sampleRate, 24000);
    EXPECT_EQ(p.channels, 1);
    EXPECT_NEAR(p.duration, 2.0, 0.06);
    EXPECT_EQ(testing::readFile(original), before) << "the original was changed";

    // A second use reads the cache: what lies there is returned untouched.
    testing::writeFile(*first, testing::readFile(*first) + "marker");
    auto again = referenceWav(Context::background(), Tools{}, original);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(testing::readFile(*again).ends_with("marker")) << "converted a second time";

    // Another recording saved under the same name is converted anew, and the stale cache goes.
    makeAudio(tmp.file("other.flac"), "sine=f=220:d=3:r=44100");
    fs::rename(tmp.file("other.flac"), original);
    auto replaced = referenceWav(Context::background(), Tools{}, original);
    ASSERT_OK(replaced);
    EXPECT_NE(*replaced, *first);
    EXPECT_NEAR(ffprobe(*replaced).duration, 3.0, 0.06);
    EXPECT_EQ(filesIn(tmp.file(".references")), std::vector<std::string>{fs::path(*replaced).filename().string()});

    // A cache of another original in the same folder, and a rate asked for besides, are kept.
    makeAudio(tmp.file("take.mp3.wav"), "sine=f=330:d=1:r=16000");
    auto neighbour = referenceWav(Context::background(), Tools{}, tmp.file("take.mp3.wav"));
    auto at16k = referenceWav(Context::background(), Tools{}, original, 16000);
    ASSERT_OK(neighbour);
    ASSERT_OK(at16k);
    EXPECT_EQ(ffprobe(*at16k).sampleRate, 16000);
    EXPECT_EQ(filesIn(tmp.file(".references")).size(), 3u);

    removeReferenceCaches(original);
    EXPECT_EQ(filesIn(tmp.file(".references")), std::vector<std::string>{fs::path(*neighbour).filename().string()});
    removeReferenceCaches(tmp.file("take.mp3.wav"));
    EXPECT_FALSE(fs::exists(tmp.file(".references")));
}

TEST(Reference, WhatIsNotAudioLeavesNoCache) {
    testing::TempDir tmp;
    testing::writeFile(tmp.file("notes.wav"), "plain text, not audio");
    testing::writeFile(tmp.file("empty.mp3"), "");
    ASSERT_EQ(::mkfifo(tmp.file("pipe.wav").c_str(), 0600), 0);
    struct Case {
        std::string file, error;
    } cases[] = {
        {"notes.wav", "reference notes.wav: "},
        {"empty.mp3", "reference empty.mp3: "},
        {"missing.wav", "open " + tmp.file("missing.wav") + ": No such file or directory"},
        // Would block ffmpeg for ever without a writer.
        {"pipe.wav", "open " + tmp.file("pipe.wav") + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_ERROR(referenceWav(Context::background(), Tools{}, tmp.file(c.file)), c.error);
    }
    EXPECT_EQ(filesIn(tmp.file(".references")), std::vector<std::string>{}) << "a half cache or a pending file";
}

// 16-bit PCM samples, interleaved.
std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (auto s : samples) {
        out.push_back(char(std::uint16_t(s) & 0xff));
        out.push_back(char(std::uint16_t(s) >> 8));
    }
    return out;
}

TEST(Waveform, LoudestSampleOfEachSliceOverTheWholeFile) {
    testing::TempDir tmp;
    // 400 000 mono frames: bigger than one read buffer, so slices straddle reads.
    std::vector<std::int16_t> mono(400000, 0);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (i % 2 ? -1 : 1) * (i < 200000 ? 16384 : 8192);
    mono[399999] = -32768;
    testing::writeFile(tmp.file("mono.wav"), wavBytes(pcmFormat(24000, 1), pcm(mono)));
    // Stereo: the right channel is the louder one.
    testing::writeFile(tmp.file("stereo.wav"), wavBytes(pcmFormat(48000, 2), pcm({100, -3000, 200, 30, -50, 60})));
    testing::writeFile(tmp.file("float.wav"), wavBytes(pcmFormat(24000, 1, 32, kWavFloat), std::string(64, '\0')));

    struct Case {
        const char* file;
        std::size_t count;
        std::vector<float> peaks;
    } cases[] = {
        {"mono.wav", 4, {0.5f, 0.5f, 0.25f, 1.0f}},
        {"mono.wav", 1, {1.0f}},
        {"stereo.wav", 3, {3000 / 32768.0f, 200 / 32768.0f, 60 / 32768.0f}},
        // Never more points than frames.
        {"stereo.wav", 1000, {3000 / 32768.0f, 200 / 32768.0f, 60 / 32768.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.count));
        auto got = waveformPeaks(tmp.file(c.file), c.count);
        ASSERT_OK(got);
        ASSERT_EQ(got->size(), c.peaks.size());
        for (std::size_t i = 0; i < c.peaks.size(); ++i) EXPECT_FLOAT_EQ((*got)[i], c.peaks[i]) << i;
    }
    EXPECT_ERROR(waveformPeaks(tmp.file("float.wav"), 10), "waveform: 16-bit PCM expected");
}

}  // namespace
}  // namespace orvane::media
