// Joining the WAV answers of a long generation: crossfades, silences and what the join refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "media/wav_join.h"
#include "support/testing.h"
#include "system/files.h"

namespace orvane::media {
namespace {

namespace fs = std::filesystem;

// A WAV of frames frames: 16-bit, or another encoding given by tag and bits.
std::string wav(std::uint32_t rate, std::size_t frames, std::uint16_t channels = 1, std::uint16_t bits = 16,
                std::uint16_t tag = 1, double value = 0.5) {
    WavFormat f{tag, channels, rate, bits, std::uint16_t(channels * bits / 8), {}};
    auto le = [](std::string& s, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string data;
    for (std::size_t i = 0; i < frames * channels; ++i) {
        if (tag == 3) {
            float x = float(value);
            data.append(reinterpret_cast<const char*>(&x), 4);
        } else if (bits == 16) {
            le(data, std::uint16_t(std::int16_t(value * 32767)), 2);
        } else if (bits == 24) {
            le(data, std::uint32_t(std::int32_t(value * 8388607)), 3);
        } else {
            data.push_back(char(128 + int(value * 127)));
        }
    }
    std::string out = "RIFF";
    le(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    le(out, 16, 4);
    le(out, f.tag, 2);
    le(out, f.channels, 2);
    le(out, f.sampleRate, 4);
    le(out, f.sampleRate * f.blockAlign, 4);
    le(out, f.blockAlign, 2);
    le(out, f.bitsPerSample, 2);
    out += "data";
    le(out, data.size(), 4);
    return out + data;
}

TEST(WavJoin, ChunksCrossfadeAndPausesAreSilence) {
    struct Case {
        std::string name;
        std::uint16_t channels, bits, tag;
    };
    std::vector<Case> cases = {
        {"16-bit mono", 1, 16, 1}, {"24-bit stereo", 2, 24, 1}, {"float", 1, 32, 3}, {"8-bit", 1, 8, 1}};
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t rate = 24000;
        std::string a = wav(rate, rate, c.channels, c.bits, c.tag), b = wav(rate, rate / 2, c.channels, c.bits, c.tag);
        std::string path = dir.file("joined.wav");
        auto fd = files::openWrite(path);
        ASSERT_OK(fd);
        WavJoiner j(fd->get(), path, std::chrono::milliseconds(10));
        ASSERT_OK(j.addSilence(0.25));  // before any speech: written once the format is known
        ASSERT_OK(j.addSpeech(*parseWav(a)));
        ASSERT_OK(j.addSpeech(*parseWav(b)));
        ASSERT_OK(j.addSilence(2));
        ASSERT_OK(j.addSpeech(*parseWav(a)));
        ASSERT_OK(j.finish());
        fd->reset();

        std::string bytes = testing::readFile(path);
        auto joined = parseWav(bytes);
        ASSERT_OK(joined);
        EXPECT_EQ(joined->format.sampleRate, rate);
        EXPECT_EQ(joined->format.channels, c.channels);
        EXPECT_EQ(joined->format.bitsPerSample, c.bits);
        // One crossfade (240 frames), between the two chunks that touch; none at the pauses.
        std::size_t want = rate / 4 + rate + rate / 2 - 240 + 2 * rate + rate;
        EXPECT_EQ(joined->frames(), want);
        // The RIFF size names the whole file.
        EXPECT_EQ(bytes.size(),
                  8 + std::size_t(std::uint8_t(bytes[4]) | std::uint8_t(bytes[5]) << 8 | std::uint8_t(bytes[6]) << 16 |
                                  std::uint32_t(std::uint8_t(bytes[7])) << 24));
        // The first quarter second and the two seconds after the second chunk are silent.
        std::size_t block = joined->format.blockAlign;
        std::string silence = c.bits == 8 ? std::string(block, char(0x80)) : std::string(block, '\0');
        for (std::size_t fr : {std::size_t(0), std::size_t(rate / 4 - 1), want - rate - 1, want - 3 * rate + 10})
            EXPECT_EQ(joined->samples.substr(fr * block, block), silence) << fr;
        std::error_code ec;
        fs::remove(path, ec);
    }
}

TEST(WavJoin, RefusesMixedRatesAndNonWav) {
    testing::TempDir dir;
    std::string path = dir.file("j.wav");
    auto fd = files::openWrite(path);
    ASSERT_OK(fd);
    WavJoiner j(fd->get(), path, std::chrono::milliseconds(10));
    std::string a = wav(24000, 100), b = wav(22050, 100), c = wav(24000, 100, 2);
    ASSERT_OK(j.addSpeech(*parseWav(a)));
    EXPECT_ERROR(j.addSpeech(*parseWav(b)), "sample rate 22050 Hz differs from the first chunk's 24000 Hz");
    EXPECT_ERROR(j.addSpeech(*parseWav(c)), "differs from the first chunk's");
    EXPECT_ERROR(parseWav("RIFF generated"), "not a WAV file");
    EXPECT_ERROR(parseWav(wav(24000, 10, 1, 12)), "unsupported WAV encoding");
    // A header that claims more data than there is (a streamed answer): up to the end.
    std::string cut = wav(24000, 100).substr(0, 44 + 50);
    ASSERT_OK(parseWav(cut));
    EXPECT_EQ(parseWav(cut)->frames(), 25u);
}

}  // namespace
}  // namespace orvane::media
