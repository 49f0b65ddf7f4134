// Recordings in any format: the intake (what ffprobe reads is stored with its real figures,
// anything else is refused and leaves nothing), the edits that make new recordings beside an
// original (measured with ffmpeg), and the analysis the reference library shows.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "media/reference.h"
#include "media_fixture.h"
#include "support/ffmpeg_audio.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace orvane::service::test {
namespace {

using orvane::testing::ebur128;
using orvane::testing::ffprobe;
using orvane::testing::makeAudio;

// Gives each test its own project on top of the MediaServices set-up. The helpers look at both
// halves of a stored recording, the file under audio/raw and the row in audio_files, so that a
// test can show a refused call left neither.
class Recordings : public MediaServices {
protected:
    // GoogleTest calls only the most derived SetUp, so the base one has to be called here, and
    // before newProject.
    void SetUp() override {
        MediaServices::SetUp();
        project = newProject();
    }
    // The directory iterator throws if the folder does not exist, so an empty result means a
    // folder that is there and holds nothing.
    std::vector<std::string> rawFiles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(wsFile(project + "/audio/raw")))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes the list comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Counts the whole table, not one project. A failed query also returns 0, which a test may be
    // expecting, so EXPECT_OK records the failure first.
    std::size_t rows() {
        auto r = db->query("SELECT id FROM audio_files");
        EXPECT_OK(r);
        return r ? r->size() : 0;
    }
    // For recordings that a test needs as input. A fatal assertion cannot be used in a function
    // that returns a value, so a failed upload is recorded and the test goes on with an empty
    // AudioFile.
    AudioFile upload(const std::string& file) {
        auto up = audio().UploadAudio(project, tmp.file(file));
        EXPECT_OK(up);
        return up ? *up : AudioFile{};
    }
    // Serves both as the project argument of the service calls and as the first folder of the
    // workspace path.
    std::string project;
};

TEST_F(Recordings, EveryFormatFfprobeReadsIsStoredWithItsRealFigures) {
    struct Case {
        const char* file;
        // Encoder arguments, placed after the "-ac" that the loop adds.
        std::vector<std::string> encode;
        int rate, channels;
    } cases[] = {
        {"take.wav", {}, 48000, 2},
        {"take.mp3", {"-b:a", "128k"}, 44100, 2},
        {"take.flac", {}, 96000, 1},
        {"take.ogg", {"-c:a", "libvorbis"}, 44100, 2},
        {"take.opus", {"-c:a", "libopus"}, 48000, 1},
        {"take.m4a", {"-c:a", "aac"}, 44100, 2},
        // What MediaRecorder writes in a browser.
        {"recording.webm", {"-c:a", "libopus"}, 48000, 1},
        // The extension does not decide: an Ogg file named as an MP3 is read as what it is.
        {"misnamed.mp3", {"-c:a", "libvorbis", "-f", "ogg"}, 22050, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The sine source is mono, so the channel count has to be asked for; without "-ac" the
        // stereo cases would come out with one channel.
        std::vector<std::string> encode{"-ac", std::to_string(c.channels)};
        encode.insert(encode.end(), c.encode.begin(), c.encode.end());
        makeAudio(tmp.file(c.file), fmt::format("sine=f=440:d=2.5:r={}", c.rate), encode);
        // Read before the upload, so that the stored copy is compared with the bytes as they were
        // then. The probe below reads the same source after the upload, which also needs it to be
        // still in place.
        const std::string source = testing::readFile(tmp.file(c.file));
        auto up = audio().UploadAudio(project, tmp.file(c.file));
        ASSERT_OK(up);
        const auto probed = ffprobe(tmp.file(c.file));
        // The stored duration must follow ffprobe closely. The nominal 2.5 s gets a wider margin
        // because lossy codecs work in whole frames: an MP3 frame of 1152 samples at 44.1 kHz
        // lasts about 26 ms.
        EXPECT_NEAR(up->Duration, probed.duration, 0.02);
        EXPECT_NEAR(up->Duration, 2.5, 0.1);
        EXPECT_EQ(up->SampleRate, c.rate);
        EXPECT_EQ(up->Channels, c.channels);
        EXPECT_EQ(up->Filename, c.file);
        // The ID in front keeps two uploads of the same name apart on disk, while Filename stays
        // as it was uploaded.
        EXPECT_EQ(up->Path, wsFile(project + "/audio/raw/" + up->ID + "_" + c.file));
        EXPECT_EQ(testing::readFile(up->Path), source);
        // Pins the JSON form to six keys, so a field added to or dropped from it fails here.
        EXPECT_EQ(nlohmann::json(*up).size(), 6u);
        auto row = audioRepo().GetByID(up->ID);
        ASSERT_OK(row);
        // Compared without tolerance: the row must give back the very double that the upload
        // returned.
        EXPECT_EQ(row->Duration, up->Duration);
        EXPECT_EQ(row->SampleRate, c.rate);
        EXPECT_EQ(row->Channels, c.channels);
    }
}

TEST_F(Recordings, WhatHoldsNoAudioIsRefusedAndLeavesNothing) {
    testing::writeFile(tmp.file("notes.wav"), "plain text, named like audio");
    testing::writeFile(tmp.file("empty.wav"), "");
    // In the usual WAV layout the first 20 bytes are the 12-byte RIFF header and the 8-byte head
    // of the fmt chunk, so the cut falls before the format itself.
    testing::writeFile(tmp.file("header only.wav"), makeWav({.dataBytes = 0}).substr(0, 20));
    // A video without sound: ffprobe reads it, and finds no audio stream.
    makeAudio(tmp.file("silent film.webm"), "testsrc=d=1:s=64x48:r=5", {"-c:v", "libvpx"});
    for (auto name : {"notes.wav", "empty.wav", "header only.wav", "silent film.webm"}) {
        SCOPED_TRACE(name);
        EXPECT_ERROR(audio().UploadAudio(project, tmp.file(name)), std::string("not an audio file: ") + name);
    }
    // Comparing with an empty list instead of a count makes a failure print the names of the files
    // left behind.
    EXPECT_EQ(rawFiles(), std::vector<std::string>{});
    EXPECT_EQ(rows(), 0u);
}

TEST_F(Recordings, TrimMakesANewRecordingBesideTheOriginal) {
    makeAudio(tmp.file("interview.mp3"), "sine=f=300:d=6:r=44100", {"-ac", "2"});
    const AudioFile original = upload("interview.mp3");
    // Kept to show further down that trimming does not touch the original.
    const std::string before = testing::readFile(original.Path);

    auto cut = audio().TrimAudio(original.ID, 1.25, 4.0);
    ASSERT_OK(cut);
    // The new name takes the stem of the original and ends in .wav whatever the source format,
    // matching the PCM codec checked below.
    EXPECT_EQ(cut->Filename, "interview (trimmed).wav");
    EXPECT_EQ(fs::path(cut->Path).parent_path(), fs::path(original.Path).parent_path());
    auto p = ffprobe(cut->Path);
    EXPECT_EQ(p.codec, "pcm_s16le");
    // 4.0 - 1.25 = 2.75 s.
    EXPECT_NEAR(p.duration, 2.75, 0.02);
    EXPECT_EQ(p.sampleRate, 44100);
    EXPECT_EQ(p.channels, 2);
    EXPECT_NEAR(cut->Duration, p.duration, 0.001);
    EXPECT_EQ(testing::readFile(original.Path), before);
    auto listed = audio().ListAudio(project);
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 2u);

    // A range that ends just past the end (a waveform's rounding) ends at the end. (ffprobe's
    // duration of an MP3 counts the encoder's padding: 6.034 s here.)
    auto tail = audio().TrimAudio(original.ID, 5.0, original.Duration + 0.03);
    ASSERT_OK(tail);
    // A cut running to ffprobe's figure would last about 6.034 - 5.0 = 1.034 s, outside this
    // tolerance, so the end has to come from the decoded sound.
    EXPECT_NEAR(ffprobe(tail->Path).duration, 1.0, 0.02);

    // Equal bounds count as a wrong order, not as an empty cut. The range 2 to 9 fails on its end
    // alone, since the recording lasts about 6 s.
    struct Bad {
        std::string id;
        double start, end;
        std::string error;
    } bad[] = {
        {original.ID, 3, 3, "trim: the start must lie before the end"},
        {original.ID, 4, 2, "trim: the start must lie before the end"},
        {original.ID, -1, 2, "trim: the range -1.000-2.000 s lies outside the recording"},
        {original.ID, 2, 9, "trim: the range 2.000-9.000 s lies outside the recording"},
        {"no-such-id", 0, 1, "sql: no rows in result set"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.error);
        EXPECT_ERROR(audio().TrimAudio(b.id, b.start, b.end), b.error);
    }
    // The original and the two accepted cuts; the refused calls add neither file nor row.
    EXPECT_EQ(rawFiles().size(), 3u) << "a refused trim left a file";
    EXPECT_EQ(rows(), 3u);
}

TEST_F(Recordings, CleanNormalizesDenoisesAndTrimsSilenceAtTheEnds) {
    // 1 s of silence, 4 s of a quiet tone over noise, 1.5 s of silence; mono 24 kHz.
    makeAudio(tmp.file("quiet.flac"),
              "aevalsrc=if(between(t\\,1\\,5)\\,0.02*sin(2*PI*220*t)+0.002*(random(0)-0.5)\\,0):s=24000:d=6.5");
    const AudioFile quiet = upload("quiet.flac");
    // A sine of amplitude 0.02 has an RMS of 0.02/√2, about 0.0141 or -37 dB. The guard is fatal
    // because normalizing a source that is already loud would prove little.
    ASSERT_NEAR(ebur128(quiet.Path), -37, 3) << "the fixture is not as quiet as meant";
    // A loud stereo file at 44.1 kHz.
    makeAudio(tmp.file("loud.wav"), "sine=f=440:d=4:r=44100", {"-ac", "2", "-af", "volume=0.9"});
    const AudioFile loud = upload("loud.wav");

    // The sources are pointers to the locals above, which must outlive the table. Trimming silence
    // keeps kSilenceMargin on both sides of the 4 s of tone; the cases without it keep their full
    // length, such as 6.5 s.
    struct Case {
        const char* name;
        const AudioFile* source;
        media::CleanOptions options;
        double duration;  // expected, within 30 ms
    } cases[] = {
        {"everything",
         &quiet,
         {.denoise = true, .normalize = true, .trimSilence = true},
         4.0 + 2 * media::kSilenceMargin},
        {"normalize a loud file", &loud, {.normalize = true}, 4.0},
        {"trim silence only", &quiet, {.trimSilence = true}, 4.0 + 2 * media::kSilenceMargin},
        {"denoise only", &quiet, {.denoise = true}, 6.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cleaned = audio().CleanAudio(c.source->ID, c.options);
        ASSERT_OK(cleaned);
        EXPECT_EQ(cleaned->Filename, fs::path(c.source->Filename).stem().string() + " (cleaned).wav");
        auto p = ffprobe(cleaned->Path);
        EXPECT_NEAR(p.duration, c.duration, 0.03);
        // One source is mono at 24 kHz and the other stereo at 44.1 kHz, so a fixed output format
        // would fail one of them.
        EXPECT_EQ(p.sampleRate, c.source->SampleRate);
        EXPECT_EQ(p.channels, c.source->Channels);
        // Loudness is promised only when normalize was asked for.
        if (c.options.normalize) {
            EXPECT_NEAR(ebur128(cleaned->Path), media::kCleanLoudness, 1.0);
        }
    }

    // Valid audio that the intake accepts, but with nothing in it to normalize or to keep after
    // trimming.
    makeAudio(tmp.file("silence.wav"), "anullsrc=r=16000:cl=mono:d=2");
    const AudioFile silence = upload("silence.wav");
    // Counted after the upload, so the silent recording itself is included.
    const std::size_t before = rawFiles().size();
    EXPECT_ERROR(audio().CleanAudio(silence.ID, {.trimSilence = true}), "clean: the recording holds only silence");
    EXPECT_ERROR(audio().CleanAudio(silence.ID, {.normalize = true}), "clean: the recording holds only silence");
    // Uses a recording that cleaned without trouble above, so the empty options are the only
    // reason to refuse.
    EXPECT_ERROR(audio().CleanAudio(loud.ID, {}), "clean: choose denoise, normalize or trim_silence");
    EXPECT_EQ(rawFiles().size(), before) << "a refused clean left a file";
}

TEST(CleanOptions, OnlyTheThreeKnownSwitches) {
    // The JSON key trim_silence maps to the field trimSilence. A switch that is absent reads as
    // false, an unknown key is an error instead of being ignored, and "yes" is not converted to a
    // bool.
    auto all = readCleanOptions({{"denoise", true}, {"normalize", false}, {"trim_silence", true}});
    ASSERT_OK(all);
    EXPECT_TRUE(all->denoise);
    EXPECT_FALSE(all->normalize);
    EXPECT_TRUE(all->trimSilence);
    auto none = readCleanOptions(nlohmann::json::object());
    ASSERT_OK(none);
    EXPECT_FALSE(none->denoise || none->normalize || none->trimSilence);
    EXPECT_ERROR(readCleanOptions({{"denoise", true}, {"reverb", true}}), "clean: unknown option reverb");
    EXPECT_ERROR(readCleanOptions({{"normalize", "yes"}}), "clean: normalize must be true or false");
    EXPECT_ERROR(readCleanOptions(nlohmann::json::array()), "clean: the options must be an object");
}

// Fixtures made to earn each badge, and one that earns none. Sound between pauses, as in speech:
// the noise floor is measured in the quietest moments.
TEST_F(Recordings, AnalysisMeasuresTheReferenceAndGivesItsBadges) {
    const std::string tone = "0.3*sin(2*PI*220*t)";
    struct Case {
        const char* file;
        std::string expression;  // of t, over duration seconds at 24 kHz
        double duration;
        std::vector<std::string> outArgs;
        // Compared as an ordered list, so too_short has to come before too_quiet.
        std::vector<std::string> badges;
        // The clipped sine is limited to 1.0. In the noisy case 0.02*(random(0)-0.5) adds at most
        // 0.01 to the tone's 0.3, giving 0.31, and stays below the 0.02 allowed in the pauses.
        double peak;  // of the waveform
    } cases[] = {
        {"good.mp3", "if(between(t\\,0.5\\,4.5)\\," + tone + "\\,0)", 5, {"-ar", "44100"}, {}, 0.3},
        {"short and quiet.wav",
         "if(between(t\\,0.2\\,1.8)\\,0.01*sin(2*PI*220*t)\\,0)",
         2,
         {},
         {"too_short", "too_quiet"},
         0.01},
        {"long.wav", "if(between(mod(t\\,5)\\,0.5\\,4.5)\\," + tone + "\\,0)", 35, {}, {"too_long"}, 0.3},
        {"clipped.wav",
         "if(between(t\\,0.5\\,4.5)\\,max(-1\\,min(1\\,1.5*sin(2*PI*220*t)))\\,0)",
         5,
         {},
         {"clipping"},
         1.0},
        {"noisy.wav", "if(between(t\\,0.5\\,4.5)\\," + tone + "\\,0)+0.02*(random(0)-0.5)", 5, {}, {"noisy"}, 0.31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Commas inside the expressions are written "\," because ffmpeg would take a bare one as
        // the separator between two filters.
        makeAudio(tmp.file(c.file), fmt::format("aevalsrc={}:s=24000:d={}", c.expression, c.duration), c.outArgs);
        const AudioFile up = upload(c.file);
        auto a = audio().AnalyzeAudio(up.ID);
        ASSERT_OK(a);
        EXPECT_EQ(a->badges, c.badges);
        // Leaves room for the padding of the MP3 case.
        EXPECT_NEAR(a->duration, c.duration, 0.06);
        // Fatal, because max_element and front below need a list that is not empty.
        ASSERT_EQ(a->peaks.size(), kWaveformPoints);
        EXPECT_NEAR(*std::max_element(a->peaks.begin(), a->peaks.end()), c.peak, 0.02);
        // The pauses show in the waveform.
        EXPECT_LT(a->peaks.front(), 0.02);
        // An amplitude of 0.3 gives about -10.5 dB, 0.01 gives -40 dB and 1.0 gives 0 dB.
        EXPECT_NEAR(a->peak_db, 20 * std::log10(c.peak), 0.5);
        // -70 LUFS is the absolute gate of the loudness standard, so a higher figure shows that
        // sound was measured.
        EXPECT_GT(a->loudness_lufs, -70);
        auto j = nlohmann::json(*a);
        for (auto key :
             {"duration", "peak_db", "rms_db", "noise_floor_db", "loudness_lufs", "clipped_samples", "badges", "peaks"})
            EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_ERROR(audio().AnalyzeAudio("no-such-id"), "sql: no rows in result set");
}

TEST_F(Recordings, DeletingARecordingTakesItsCachedReferenceAlong) {
    makeAudio(tmp.file("voice.opus"), "sine=f=200:d=2:r=48000", {"-c:a", "libopus"});
    const AudioFile voice = upload("voice.opus");
    auto reference = audio().ReferencePath(voice.ID);
    ASSERT_OK(reference);
    auto p = ffprobe(*reference);
    EXPECT_EQ(p.sampleRate, media::kReferenceRate);
    EXPECT_EQ(p.channels, 1);
    // Without this, the check after the deletion would also pass for a path that was never
    // written.
    EXPECT_TRUE(fs::exists(*reference));
    ASSERT_OK(audio().DeleteAudio(voice.ID));
    EXPECT_FALSE(fs::exists(*reference));
    EXPECT_EQ(rawFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::service::test
