// The pure pieces of long-text generation: the splitter, the pause markup, the limits, the
// atempo chain, the WAV join and the scratch folders.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "jobs/handlers/speech_handlers.h"
#include "jobs/handlers/speech_scratch.h"
#include "jobs/handlers/speech_text.h"
#include "media/wav_join.h"
#include "support/testing.h"
#include "system/files.h"

namespace orvane::jobs::handlers {
namespace {

namespace fs = std::filesystem;
using Chunks = std::vector<std::string>;
using media::parseWav;
using media::WavFormat;
using media::WavJoiner;

// The splitter and pause cases that the front-end's tests read too: the view's chunk count must
// match the job's.
const nlohmann::json& sharedCases(const char* table) {
    // Parsed once, on the first call, and kept for the life of the program, so the returned
    // references stay valid. An unknown table name makes at() throw.
    static const nlohmann::json cases =
        nlohmann::json::parse(testing::readFile(ORVANE_TEST_FIXTURES "/speech_text_cases.json"));
    return cases.at(table);
}

TEST(SplitText, SentencesThenClausesThenWords) {
    const auto& cases = sharedCases("split");
    // With an empty table the loop below would check nothing and still pass.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        EXPECT_EQ(splitText(c.at("text").get<std::string>(), c.at("max").get<std::size_t>()),
                  c.at("chunks").get<Chunks>());
    }
}

// Over a long generated text: no chunk above the limit, nothing lost or reordered.
TEST(SplitText, ChunksCoverTheTextWithinTheLimit) {
    // Every seventh sentence gets an extra clause and every fifth ends in an exclamation mark and
    // a newline, so the text mixes lengths, sentence ends and kinds of whitespace.
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += fmt::format("Sentence number {} says something", i);
        text += i % 7 == 0 ? ", and then a clause with more words in it" : "";
        text += i % 5 == 0 ? "!\n" : ". ";
    }
    // Limits from the smallest to the largest that parseChunkChars accepts, with 237 as an uneven
    // one between.
    for (std::size_t max : {100u, 237u, 600u, 5000u}) {
        SCOPED_TRACE(max);
        auto chunks = splitText(text, max);
        std::string joined;
        for (const auto& c : chunks) {
            EXPECT_LE(countChars(c), max);
            EXPECT_FALSE(c.empty());
            // One space stands for the whitespace dropped at each seam, so the chunks can be
            // compared with the source as a single string.
            joined += (joined.empty() ? "" : " ") + c;
        }
        // The source with each run of whitespace reduced to one space and none at the ends:
        // "something!\nSentence" becomes "something! Sentence". Lost, doubled or reordered words
        // would make joined differ from it.
        std::string normal;
        for (char ch : text) {
            if (std::isspace(static_cast<unsigned char>(ch))) {
                if (!normal.empty() && normal.back() != ' ') normal += ' ';
            } else {
                normal += ch;
            }
        }
        while (!normal.empty() && normal.back() == ' ') normal.pop_back();
        EXPECT_EQ(joined, normal);
    }
}

TEST(PlanSpeech, PauseMarkup) {
    const auto& cases = sharedCases("plan");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        auto plan = planSpeech(c.at("text").get<std::string>(), c.at("max").get<std::size_t>());
        // A pause becomes an object and speech a plain string, so one comparison covers the order,
        // kind and content of the pieces.
        nlohmann::json got = nlohmann::json::array();
        for (const auto& p : plan.pieces)
            got.push_back(p.isPause() ? nlohmann::json{{"pause", p.pause}} : nlohmann::json(p.text));
        EXPECT_EQ(got, c.at("pieces"));
        EXPECT_EQ(plan.warnings.size(), c.at("warnings").get<std::size_t>());
        EXPECT_EQ(plan.single(), c.at("single").get<bool>());
    }
}

TEST(PlanSpeech, PauseEndsAChunkAndCharactersAreCounted) {
    // The first two sentences have 8 and 11 characters, too many to share a chunk of 12. "Five."
    // would stand alone in any case, since a pause precedes it.
    auto plan = planSpeech("One two. Three four. [pause 1s] Five.", 12);
    ASSERT_EQ(plan.pieces.size(), 4u);
    EXPECT_EQ(plan.pieces[0].text, "One two.");
    EXPECT_EQ(plan.pieces[1].text, "Three four.");
    EXPECT_TRUE(plan.pieces[2].isPause());
    EXPECT_EQ(plan.pieces[3].text, "Five.");
    // The pause is a piece but not a speech chunk, hence three of the four.
    EXPECT_EQ(plan.speechChunks, 3u);
    // The total of 24 leaves out the pause markup and the spaces between sentences.
    EXPECT_EQ(plan.speechChars, 8u + 11u + 5u);
}

TEST(SpeechLimits, TextSpeedAndChunkSize) {
    EXPECT_OK(checkSpeechText(std::string(kMaxSpeechChars, 'a')));
    // The message spells out the limit, so a change to kMaxSpeechChars must change this text too.
    EXPECT_ERROR(checkSpeechText(std::string(kMaxSpeechChars + 1, 'a')),
                 "text too long: 100001 characters (at most 100000)");
    // Characters, not bytes: 100000 two-byte letters fit.
    std::string wide;
    for (std::size_t i = 0; i < kMaxSpeechChars; ++i) wide += "\u00e9";
    EXPECT_OK(checkSpeechText(wide));

    struct SpeedCase {
        nlohmann::json settings;
        double want;  // < 0: refused
    };
    // No speed, a null speed and settings that are not an object all mean normal speed. Both
    // bounds are allowed, and a number in a string is refused rather than converted.
    std::vector<SpeedCase> speeds = {
        {nlohmann::json::object(), 1}, {{{"speed", 1.5}}, 1.5},   {{{"speed", 0.5}}, 0.5},
        {{{"speed", 2}}, 2},           {{{"speed", 0.49}}, -1},   {{{"speed", 2.01}}, -1},
        {{{"speed", "1.5"}}, -1},      {{{"speed", nullptr}}, 1}, {nlohmann::json::array(), 1},
    };
    for (const auto& c : speeds) {
        SCOPED_TRACE(c.settings.dump());
        auto r = speedSetting(c.settings);
        if (c.want < 0) {
            EXPECT_ERROR(r, "speed must be between 0.5 and 2");
        } else {
            ASSERT_OK(r);
            EXPECT_EQ(*r, c.want);
        }
    }
    // The text is valid here, so the refusal shows that the request check covers the speed as
    // well.
    EXPECT_ERROR(checkSpeechRequest("hi", {{"speed", 3}}), "speed must be between 0.5 and 2");

    // The whole string must be a plain number: "6e2" and "600 " are refused although a lenient
    // parser would read a number from their start.
    for (auto [value, want] : std::vector<std::pair<std::string, int>>{{"100", 100},
                                                                       {"600", 600},
                                                                       {"5000", 5000},
                                                                       {"99", -1},
                                                                       {"5001", -1},
                                                                       {"", -1},
                                                                       {"6e2", -1},
                                                                       {"600 ", -1}}) {
        SCOPED_TRACE(value);
        auto r = parseChunkChars(value);
        if (want < 0)
            EXPECT_ERROR(r, "tts_chunk_chars must be a whole number from 100 to 5000");
        else
            EXPECT_EQ(r.value_or(-1), want);
    }
}

TEST(Atempo, ChainedBeyondOneStage) {
    // A stage covers 0.5 to 2 and the product of the stages is the speed: 3 is 2 * 1.5 and 0.3 is
    // 0.5 * 0.6. Normal speed needs no filter, and an exact bound such as 2 or 4 leaves no extra
    // stage of 1.
    std::vector<std::pair<double, std::string>> cases = {
        {1.0, ""},
        {1.5, "atempo=1.5"},
        {0.5, "atempo=0.5"},
        {2.0, "atempo=2"},
        {0.75, "atempo=0.75"},
        {3.0, "atempo=2,atempo=1.5"},
        {4.0, "atempo=2,atempo=2"},
        {0.3, "atempo=0.5,atempo=0.6"},
        {0.25, "atempo=0.5,atempo=0.5"},
    };
    for (auto [speed, want] : cases) EXPECT_EQ(atempoChain(speed), want) << speed;
}

TEST(ChunkProgress, ProportionalToCharactersAndMonotonic) {
    // One chunk holding the whole text is the plain service band.
    for (int p = 0; p <= 100; ++p) EXPECT_EQ(chunkProgressToJob(0, 40, 40, p), serviceProgressToJob(p)) << p;
    // Three chunks of 10, 30 and 60 characters.
    EXPECT_EQ(chunkProgressToJob(0, 10, 100, 0), 30);
    // A tenth of the text is done: 30 + 55 * 0.1 = 35.5, given as 35, so fractions are dropped
    // rather than rounded.
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 0), 35);
    EXPECT_EQ(chunkProgressToJob(10, 30, 100, 50), 43);
    EXPECT_EQ(chunkProgressToJob(40, 60, 100, 100), 85);
    int last = 0;
    std::size_t done = 0;
    for (std::size_t chunk : {10u, 30u, 60u}) {
        for (int p = 0; p <= 100; p += 5) {
            int now = chunkProgressToJob(done, chunk, 100, p);
            EXPECT_GE(now, last);
            last = now;
        }
        // Added only after the chunk's own loop, because the first argument counts the characters
        // before the current chunk.
        done += chunk;
    }
}

// A WAV of frames frames: 16-bit, or another encoding given by tag and bits.
std::string wav(std::uint32_t rate, std::size_t frames, std::uint16_t channels = 1, std::uint16_t bits = 16,
                std::uint16_t tag = 1, double value = 0.5) {
    // The block size is one sample for every channel: 24-bit stereo takes 2 * 24 / 8 = 6 bytes.
    WavFormat f{tag, channels, rate, bits, std::uint16_t(channels * bits / 8), {}};
    // Appends the low n bytes of v, lowest first, as WAV requires, whatever the byte order of the
    // host.
    auto le = [](std::string& s, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    };
    std::string data;
    // Every sample has the same value, so a joined file holds recognisable speech wherever it is
    // not silent.
    for (std::size_t i = 0; i < frames * channels; ++i) {
        // Four bytes are written whatever bits says, so a caller passing tag 3 must also pass 32
        // bits.
        if (tag == 3) {
            float x = float(value);
            data.append(reinterpret_cast<const char*>(&x), 4);
        } else if (bits == 16) {
            le(data, std::uint16_t(std::int16_t(value * 32767)), 2);
        } else if (bits == 24) {
            le(data, std::uint32_t(std::int32_t(value * 8388607)), 3);
        } else {
            // 8-bit WAV samples are unsigned around 128, so 0.5 becomes 128 + 63 = 191. Other
            // depths land here too, such as the 12-bit file that the parser must refuse for its
            // header.
            data.push_back(char(128 + int(value * 127)));
        }
    }
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // data header make 36. A mono 16-bit file of 100 frames states 236 and is 244 bytes long.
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
        // One second and half a second of sound, so the length of each part can be told apart in
        // the total.
        std::string a = wav(rate, rate, c.channels, c.bits, c.tag), b = wav(rate, rate / 2, c.channels, c.bits, c.tag);
        std::string path = dir.file("joined.wav");
        auto fd = files::openWrite(path);
        ASSERT_OK(fd);
        // The joiner gets the bare descriptor while fd keeps ownership, so fd must stay open until
        // finish() has returned. Ten milliseconds at 24000 Hz is a crossfade of 240 frames.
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
        // In frames: 6000 + 24000 + 12000 - 240 + 48000 + 24000 = 113760, the same for every
        // encoding.
        EXPECT_EQ(joined->frames(), want);
        // The RIFF size names the whole file.
        EXPECT_EQ(bytes.size(),
                  8 + std::size_t(std::uint8_t(bytes[4]) | std::uint8_t(bytes[5]) << 8 | std::uint8_t(bytes[6]) << 16 |
                                  std::uint32_t(std::uint8_t(bytes[7])) << 24));
        // The first quarter second and the two seconds after the second chunk are silent.
        std::size_t block = joined->format.blockAlign;
        // One frame of silence; unsigned 8-bit audio rests at 0x80, the other encodings at zero.
        std::string silence = c.bits == 8 ? std::string(block, char(0x80)) : std::string(block, '\0');
        // The opening silence is frames 0 to 5999, checked at both ends. The long pause is frames
        // 41760 to 89759, checked ten frames in and at its last frame, which would catch speech
        // running over into it.
        for (std::size_t fr : {std::size_t(0), std::size_t(rate / 4 - 1), want - rate - 1, want - 3 * rate + 10})
            EXPECT_EQ(joined->samples.substr(fr * block, block), silence) << fr;
        std::error_code ec;
        // The next encoding writes to the same path, so the file is removed first.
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
    // The first chunk accepted sets the format that later ones must match.
    ASSERT_OK(j.addSpeech(*parseWav(a)));
    EXPECT_ERROR(j.addSpeech(*parseWav(b)), "sample rate 22050 Hz differs from the first chunk's 24000 Hz");
    // This one has the right rate but two channels, so the rate is not all that is compared.
    EXPECT_ERROR(j.addSpeech(*parseWav(c)), "differs from the first chunk's");
    // The opening tag is right but no WAVE follows, so the tag alone is not enough.
    EXPECT_ERROR(parseWav("RIFF generated"), "not a WAV file");
    EXPECT_ERROR(parseWav(wav(24000, 10, 1, 12)), "unsupported WAV encoding");
    // A header that claims more data than there is (a streamed answer): up to the end.
    std::string cut = wav(24000, 100).substr(0, 44 + 50);
    // The header still claims 200 bytes of samples but only 50 follow it, which at 2 bytes a frame
    // gives 25 frames.
    ASSERT_OK(parseWav(cut));
    EXPECT_EQ(parseWav(cut)->frames(), 25u);
}

TEST(SpeechScratch, AdoptAndStaleRemoval) {
    testing::TempDir dir;
    std::string root = dir.file("scratch");
    fs::create_directories(root + "/old-job");
    testing::writeFile(root + "/old-job/a.wav", "A");
    ASSERT_OK(adoptScratch(root, "old-job", "new-job"));
    // The content is found under the new name and the old folder is gone, so a retry takes the
    // chunks over rather than copying them.
    EXPECT_EQ(testing::readFile(root + "/new-job/a.wav"), "A");
    EXPECT_FALSE(fs::exists(root + "/old-job"));
    EXPECT_OK(adoptScratch(root, "nothing-here", "other"));
    EXPECT_OK(adoptScratch(root, "..", "x"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));

    fs::create_directories(root + "/stale");
    testing::writeFile(root + "/stale/b.wav", "B");
    // Age is judged by the folder's own modification time, which is all that is set back here;
    // b.wav inside is new.
    fs::last_write_time(root + "/stale", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::create_directories(root + "/six-days");
    fs::last_write_time(root + "/six-days", fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    ASSERT_OK(removeStaleScratch(root, kScratchMaxAge));
    EXPECT_FALSE(fs::exists(root + "/stale"));
    EXPECT_TRUE(fs::exists(root + "/six-days"));
    EXPECT_TRUE(fs::exists(root + "/new-job"));
    // A root that was never created counts as nothing to clean up.
    EXPECT_OK(removeStaleScratch(dir.file("absent"), kScratchMaxAge));

    // Equal input in equal pieces must give equal keys, or a retry would not find the chunks
    // already made.
    EXPECT_EQ(Digest().add("ab").add("c").hex(), Digest().add("ab").add("c").hex());
    EXPECT_NE(Digest().add("ab").add("c").hex(), Digest().add("a").add("bc").hex());
}

}  // namespace
}  // namespace orvane::jobs::handlers
