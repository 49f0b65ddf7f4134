/*
 * Runs generated speech through masterFile and measures the written files again with ffmpeg's
 * meters, so that a preset is judged by its output and not only by the verdict it reports. The
 * tests on files cover the acx, podcast and none presets, a bare WAV header, and inputs or formats
 * that must be refused. The last two tests need no audio: judge gets hand-made levels and must
 * name each miss, and readSilentEnds gets log text and must find the silence at both ends. The
 * file tests need a working ffmpeg.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "media/book_audio.h"
#include "media/master.h"
#include "media/probe.h"
#include "support/testing.h"

namespace orvane::media {
namespace {

using orvane::testing::TempDir;
namespace ta = testaudio;

// Default tool settings, shared by the tests that call masterFile.
const Tools kTools;

// Quiet and hot narration alike leave as a file a publisher's checks accept: measured here by
// ffmpeg's own meters on the MP3 that was written.
TEST(Master, AcxChapterMeetsEveryMeasureOnTheEncodedFile) {
    // One level lies far below the -23 to -18 dB window and one far above it, so the gain has to
    // work in both directions.
    for (double level : {-38.0, -4.0}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string in = dir.file("chapter.wav"), out = dir.file("chapter.mp3");
        // The generator's own silence at both ends must not add to the room tone.
        ASSERT_OK(ta::makeSpeech(in, 8, level, 0.4, 1.5));
        auto m = masterFile(Context::background(), kTools, in, out, Preset::acx);
        ASSERT_OK(m);
        EXPECT_TRUE(m->verdict.pass) << (m->verdict.problems.empty() ? "" : m->verdict.problems.front());

        auto info = probe(out);
        ASSERT_OK(info);
        EXPECT_EQ(info->codec, "mp3");
        EXPECT_EQ(info->sampleRate, 44100);
        EXPECT_EQ(info->channels, 1);
        EXPECT_NEAR(info->bitRate, 192000, 1000);

        // The same limits that judge applies for acx, measured here on the decoded MP3 because
        // encoding can shift peaks and levels.
        auto whole = ta::astats(out);
        EXPECT_GE(whole.rms, -23);
        EXPECT_LE(whole.rms, -18);
        EXPECT_LE(whole.peak, -3);
        EXPECT_LE(whole.noiseFloor, -60);

        const double seconds = ta::decodedSeconds(out, 44100);
        // The threshold lies above the -60 dB allowed for room tone, so room tone counts as
        // silence here and speech does not. Each pair holds a start and an end, with -1 for an end
        // that was not printed.
        auto quiet = ta::silences(out, "-50dB");
        ASSERT_GE(quiet.size(), 2u);
        EXPECT_NEAR(quiet.front().first, 0, 0.03);
        EXPECT_GE(quiet.front().second, 0.5);
        EXPECT_LE(quiet.front().second, 1.0);
        // silencedetect closes a silence at the end of the file, or leaves it open.
        EXPECT_TRUE(quiet.back().second == -1 || quiet.back().second >= seconds - 0.05)
            << "the file ends in room tone: " << quiet.back().second;
        // Counted from the start of the last silence to the decoded length, because its end may be
        // -1.
        const double tail = seconds - quiet.back().first;
        EXPECT_GE(tail, 1.0);
        EXPECT_LE(tail, 5.0);
        // Room tone, not digital silence, and well below the speech.
        for (auto [start, length] : {std::pair{0.05, 0.4}, std::pair{seconds - 0.9, 0.8}}) {
            // Both windows lie inside the room tone checked above: 0.05 to 0.45 s within a lead of
            // at least 0.5 s, and from 0.9 to 0.1 s before the end within a tail of at least 1 s.
            auto tone = ta::astats(out, start, length);
            // Digital silence would fall far below -100 dB, so this lower bound proves that some
            // noise is there.
            EXPECT_GT(tone.rms, -100) << start;
            EXPECT_LE(tone.rms, -60) << start;
        }
    }
}

// Starts from a quiet and a hot input and checks the FLAC with the ebur128 meter, apart from the
// levels masterFile returns.
TEST(Master, PodcastReachesItsLoudnessAndTruePeak) {
    for (double level : {-40.0, -3.0}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string in = dir.file("chapter.wav"), out = dir.file("chapter.flac");
        ASSERT_OK(ta::makeSpeech(in, 6, level));
        auto m = masterFile(Context::background(), kTools, in, out, Preset::podcast);
        ASSERT_OK(m);
        EXPECT_TRUE(m->verdict.pass) << (m->verdict.problems.empty() ? "" : m->verdict.problems.front());
        EXPECT_NEAR(ta::integratedLoudness(out), -16, 0.5);
        // The filter prints its summary last, so the last Peak: in the log is the true peak of the
        // whole file.
        auto tp = ta::lastNumber(ta::meter(out, "ebur128=peak=true:framelog=verbose"), "Peak:");
        ASSERT_TRUE(tp);
        EXPECT_LE(*tp, -1);
        // The returned levels must describe the mastered output, not the input.
        EXPECT_NEAR(m->levels.integrated, -16, 0.5);
    }
}

// A WAV header without a channel mask (as speech services write them) masters like any other.
TEST(Master, BareWavHeaderMasters) {
    TempDir dir;
    const std::string made = dir.file("made.wav"), in = dir.file("bare.wav"), out = dir.file("bare-out.wav");
    ASSERT_OK(ta::makeSpeech(made, 3, -25));
    // The 16-byte "fmt " chunk of a plain PCM header: no extension, so no channel mask.
    ASSERT_OK(runFFmpeg("ffmpeg",
                        {"-y", "-loglevel", "error", "-i", made, "-bitexact", "-map_metadata", "-1", "-fflags",
                         "+bitexact", "-c:a", "pcm_s16le", "-rf64", "never", in},
                        "bare"));
    auto m = masterFile(Context::background(), kTools, in, out, Preset::podcast);
    ASSERT_OK(m);
    EXPECT_TRUE(m->verdict.pass);
}

// The input at -30 would miss the targets of the other presets; here it must pass, with RMS and
// length unchanged.
TEST(Master, NoneKeepsTheLevelsAsGenerated) {
    TempDir dir;
    const std::string in = dir.file("chapter.wav"), out = dir.file("chapter.flac");
    ASSERT_OK(ta::makeSpeech(in, 4, -30));
    auto m = masterFile(Context::background(), kTools, in, out, Preset::none);
    ASSERT_OK(m);
    EXPECT_TRUE(m->verdict.pass);
    EXPECT_NEAR(ta::astats(out).rms, ta::astats(in).rms, 0.1);
    EXPECT_NEAR(m->levels.duration, 4, 0.01);
}

TEST(Master, RefusesWhatAPresetCannotShip) {
    TempDir dir;
    const std::string speech = dir.file("speech.wav"), silent = dir.file("silent.wav"), longer = dir.file("long.flac");
    ASSERT_OK(ta::makeSpeech(speech, 2, -20));
    ASSERT_OK(runFFmpeg(
        "ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=24000:cl=mono", "-t", "3", silent},
        "silence"));
    // Two hours and one minute of silence stay small as FLAC.
    ASSERT_OK(runFFmpeg(
        "ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "7260", longer},
        "long"));
    // Only the extension of out matters to these cases: it picks the format. The long input runs
    // 7260 s, which is 121 minutes, one above the acx limit.
    struct Case {
        std::string in, out;
        Preset preset;
        const char* error;
    } cases[] = {
        {speech, "x.flac", Preset::acx, "the acx preset writes MP3 files"},
        {speech, "x.ogg", Preset::podcast, "unsupported format for a mastered file: ogg"},
        {longer, "x.mp3", Preset::acx, "121 minutes long: the acx preset takes at most 120 minutes"},
        {silent, "x.mp3", Preset::podcast, "nothing audible"},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file(c.out);
        EXPECT_ERROR(masterFile(Context::background(), kTools, c.in, out, c.preset), c.error);
        // A refused job must not leave an output behind, not even a partial one.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.out;
    }
    EXPECT_ERROR(presetNamed("loud"), "unknown mastering preset: loud");
}

TEST(Master, VerdictNamesEveryMiss) {
    // Meets the acx limits as it stands: RMS -20 is within -23 to -18, peak -3.5 is below -3 and
    // noise floor -70 is below -60. Each case copies it and changes only the fields under test.
    // Its integrated loudness of -19 would fail podcast, so those cases set their own.
    Loudness good{.duration = 600,
                  .integrated = -19,
                  .truePeak = -3.5,
                  .rms = -20,
                  .peak = -3.5,
                  .noiseFloor = -70,
                  .sampleRate = 44100,
                  .channels = 1,
                  .bitRate = 192000};
    struct Case {
        Preset preset;
        std::string format;
        Loudness levels;
        std::vector<std::string> problems;
    } cases[] = {
        {Preset::acx, "mp3", good, {}},
        {Preset::acx,
         "mp3",
         [&] {
             auto l = good;
             l.rms = -17.2;
             l.peak = -2.5;
             return l;
         }(),
         {"RMS -17.2 dB is outside -23 to -18 dB", "peak -2.5 dBFS is above -3 dBFS"}},
        {Preset::acx,
         "flac",
         [&] {
             // Breaks several limits at once: judge must go on after the first miss and list them
             // in this order, since the vectors are compared whole.
             auto l = good;
             l.noiseFloor = -55;
             l.channels = 2;
             l.sampleRate = 48000;
             l.bitRate = 900000;
             return l;
         }(),
         {"the file is flac, not MP3", "noise floor -55.0 dB is above -60 dB", "sample rate 48000 Hz is not 44100 Hz",
          "2 channels, not mono", "bit rate 900 kbit/s is not 192 kbit/s"}},
        {Preset::podcast,
         "m4b",
         [&] {
             // Just inside both limits: -16.4 is 0.4 LU from the target of -16, where 0.5 is
             // allowed, and -1.2 is below -1. The RMS, sample rate and format rules of acx do not
             // apply.
             auto l = good;
             l.integrated = -16.4;
             l.truePeak = -1.2;
             return l;
         }(),
         {}},
        {Preset::podcast,
         "m4b",
         [&] {
             // Just outside: -16.7 is 0.7 LU from the target, and -0.4 is above -1.
             auto l = good;
             l.integrated = -16.7;
             l.truePeak = -0.4;
             return l;
         }(),
         {"integrated loudness -16.7 LUFS is not within 0.5 LU of -16 LUFS", "true peak -0.4 dBTP is above -1 dBTP"}},
        {Preset::none,
         "wav",
         [&] {
             // A peak at full scale fails acx and still passes here, since this preset sets no
             // target.
             auto l = good;
             l.peak = 0;
             return l;
         }(),
         {}},
    };
    for (const auto& c : cases) {
        auto v = judge(c.preset, c.format, c.levels);
        EXPECT_EQ(v.problems, c.problems) << presetName(c.preset);
        EXPECT_EQ(v.pass, c.problems.empty());
    }
}

// silencedetect's lines differ between ffmpeg versions at the end of the file.
TEST(Master, SilentEndsFromSilencedetect) {
    // The logs describe an input of 10 s. In the second one, 0 to 0.42 is the lead, the pause at
    // 3.1 is ignored, and the open start at 8.5 gives a trail of 10 - 8.5 = 1.5. Silence over the
    // whole input counts as lead alone, so the two never add up to more than the length.
    struct Case {
        const char* log;
        double lead, trail;
    } cases[] = {
        {"", 0, 0},
        {"[silencedetect @ 0x1] silence_start: 0\n[silencedetect @ 0x1] silence_end: 0.42 | silence_duration: 0.42\n"
         "[silencedetect @ 0x1] silence_start: 3.1\n[silencedetect @ 0x1] silence_end: 3.6 | silence_duration: 0.5\n"
         "[silencedetect @ 0x1] silence_start: 8.5\n",
         0.42, 1.5},
        {"silence_start: 8.25\nsilence_end: 10 | silence_duration: 1.75\n", 0, 1.75},
        {"silence_start: 2\nsilence_end: 2.5 | silence_duration: 0.5\n", 0, 0},
        {"silence_start: 0\nsilence_end: 10 | silence_duration: 10\n", 10, 0},
    };
    for (const auto& c : cases) {
        auto ends = readSilentEnds(c.log, 10);
        EXPECT_NEAR(ends.lead, c.lead, 1e-9) << c.log;
        EXPECT_NEAR(ends.trail, c.trail, 1e-9) << c.log;
    }
}

}  // namespace
}  // namespace orvane::media
