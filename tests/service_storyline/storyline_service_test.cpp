/*
 * Checks how storylines are stored, loaded and turned into audio files, against a migrated
 * database and a real ffmpeg. The fixture gives each test its own temporary folder, database,
 * service and project; helpers write sine files and register them as rows, and clips placed on
 * tracks refer to those rows. Some tests look only at the plan, its filter graph and arguments,
 * while others export and measure the file with ffprobe, volumedetect or sample by sample. Failure
 * tests also look at what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "db/migrations.h"
#include "media/mix.h"
#include "media/wav.h"
#include "osexec/osexec.h"
#include "service/storyline_service.h"
#include "support/file_size_limit.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;

// 16-bit mono PCM sine.
void writeWav(const std::string& path, double seconds, double freq, int rate = 16000) {
    auto samples = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t i = 0; i < samples; ++i) {
        // A peak of 8000 out of 32767 leaves headroom when a few such tones are summed.
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * freq * i / rate));
        data.push_back(static_cast<char>(v & 0xff));
        data.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    // WAV numbers are little-endian whatever the host, so the bytes are put out one by one, lowest
    // first.
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    };
    auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
    // data header make 36, plus the samples. Four seconds at 16000 Hz are 128000 data bytes, so
    // the field holds 128036. One channel of two bytes gives a byte rate of twice the sample rate.
    std::string h = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(1) + le32(static_cast<std::uint32_t>(rate)) + le32(static_cast<std::uint32_t>(rate) * 2) +
                    le16(2) + le16(16) + "data" + le32(static_cast<std::uint32_t>(data.size()));
    // Tests name files in project folders that may not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    testing::writeFile(path, h + data);
}

// ffprobe's answer, or "" when it fails.
std::string probe(std::vector<std::string> args) {
    osexec::Command cmd;
    cmd.program = "ffprobe";
    cmd.args = std::move(args);
    cmd.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    if (!r || !r->status.success()) return "";
    return r->out;
}

// Without an answer the result is -1, which no expected length comes near, so a missing or
// unreadable file fails the comparison.
double probeDuration(const std::string& path) {
    std::string s = probe({"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
    return s.empty() ? -1 : std::stod(s);
}

// Looks at the first audio stream only. The line end ffprobe prints is stripped so that the result
// equals the bare codec name.
std::string probeCodec(const std::string& path) {
    std::string s = probe({"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of",
                           "default=nw=1:nk=1", path});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Gives each test a project 'p' with an empty storyline table and an environment whose workspace
// and install folders lie in the temporary folder.
class StorylineServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(tmp.file("t.db"));
        ASSERT_TRUE(db);
        repo = std::make_unique<repository::StorylineRepository>(*db);
        svc = std::make_unique<StorylineService>(*repo);
        env.WorkspaceRoot = tmp.file("ws");
        env.InstallRoot = tmp.file("install");
        fs::create_directories(fs::path(env.FFmpegPath()).parent_path());
        // Exports run the ffmpeg found under the install root, so the system's one is linked
        // there. The measuring helpers above start theirs by name instead.
        fs::create_symlink("/usr/bin/ffmpeg", env.FFmpegPath());
        projectDir = env.WorkspaceRoot + "/p";
        // Stored relative: the export resolves it against the workspace root.
        sql("INSERT INTO projects (id, name, path) VALUES ('p', 'P', 'p')");
    }
    void sql(const std::string& s, const db::Args& args = {}) { ASSERT_OK(db->exec(s, args)) << s; }
    void addAudio(const std::string& id, const std::string& filename, const std::string& path) {
        sql("INSERT INTO audio_files (id, project_id, filename, path) VALUES (?, 'p', ?, ?)", {id, filename, path});
    }
    // The title is a db::Arg rather than a string so that a test can pass nullptr and store NULL.
    void addGenerated(const std::string& id, const db::Arg& title, const std::string& path) {
        sql("INSERT INTO generated_audio (id, project_id, title, output_path) VALUES (?, 'p', ?, ?)",
            {id, title, path});
    }
    // The worked example: A (3 s at 1.5 s) on the first track, B (2.25 s at 0) on a second.
    StorylineData workedExample() {
        // Both sources last 4 s, longer than their clips, so the trim has something to cut. The
        // mix ends with the later clip end: A at 1.5 + 3 = 4.5 s, against B at 2.25 s.
        writeWav(projectDir + "/audio/raw/a.wav", 4, 440);
        writeWav(projectDir + "/generated/b.wav", 4, 660);
        addAudio("A", "a.wav", projectDir + "/audio/raw/a.wav");
        addGenerated("B", "Bee", "generated/b.wav");  // relative to the project folder
        auto s = svc->CreateStoryline("p", "Story");
        // EXPECT is used here because gtest's fatal assertions cannot stand in a function that
        // returns a value.
        EXPECT_OK(s);
        auto second = svc->CreateTrack(s->ID);
        EXPECT_OK(second);
        EXPECT_OK(svc->AddClip((*s->Tracks)[0].ID, "A", std::nullopt, 1.5, 3));
        EXPECT_OK(svc->AddClip(second->ID, std::nullopt, "B", 0, 2.25));
        // This is the storyline as it was first created, with its first track alone and no clips.
        // A test that needs the second track has to load the storyline again.
        return *s;
    }

    // Members are destroyed in reverse order, so the service goes before the repository it was
    // built on, that before the database, and the temporary folder last.
    testing::TempDir tmp;
    std::unique_ptr<db::Database> db;
    std::unique_ptr<repository::StorylineRepository> repo;
    std::unique_ptr<StorylineService> svc;
    Environment env;
    std::string projectDir;
};

// The arguments of an export's one ffmpeg run, as they reach ffmpeg (the graph in its file).
std::vector<std::string> oneRun(const ExportPlan& plan, const std::string& graphFile, std::string& graph) {
    // Holds for plans small enough for a single step, which the expectation checks. The encoder's
    // arguments are kept apart from the mix in the plan and have to follow the step's own.
    auto steps = media::planMix(plan.clips, kExportLoudness, {}, "");
    EXPECT_EQ(steps.size(), 1u);
    graph = steps.at(0).graph;
    auto args = media::stepArgs(steps.at(0), graphFile);
    args.insert(args.end(), plan.encoder.begin(), plan.encoder.end());
    return args;
}

TEST_F(StorylineServiceTest, WorkedExampleGivesTheDocumentedGraphAndArguments) {
    auto s = workedExample();
    auto plan = svc->PlanExport(env, s.ID, "/out/mix.wav");
    ASSERT_OK(plan) << plan.error().message();
    EXPECT_EQ(plan->tools.ffmpeg, env.FFmpegPath());
    std::string graph;
    // The order of the inputs matters: [0:a] and [1:a] in the graph refer to the first and second
    // -i, so A must come before B.
    std::vector<std::string> want = {"-y",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-i",
                                     projectDir + "/audio/raw/a.wav",
                                     "-i",
                                     projectDir + "/generated/b.wav",
                                     "-filter_complex_script",
                                     "/tmp/graph",
                                     "-map",
                                     "[out]",
                                     "-acodec",
                                     "pcm_s16le"};
    EXPECT_EQ(oneRun(*plan, "/tmp/graph", graph), want);
    // The clip's start becomes a delay in milliseconds, given once for each of two channels: 1.5 s
    // is 1500|1500. The timestamps are reset after the trim and before the delay, and normalize=0
    // keeps amix from lowering each clip by the number of inputs.
    EXPECT_EQ(graph,
              "[0:a]atrim=duration=3.000000,asetpts=PTS-STARTPTS,adelay=1500|1500[a0];"
              "[1:a]atrim=duration=2.250000,asetpts=PTS-STARTPTS,adelay=0|0[a1];"
              "[a0][a1]amix=inputs=2:duration=longest:normalize=0,loudnorm=I=-16:LRA=11:TP=-1.5[out]");
}

TEST_F(StorylineServiceTest, CodecFollowsTheOutputExtensionAndDelaysTruncate) {
    // The extension counts in any letter case, and only in the last path component, with either
    // slash as separator: a folder named x.mp3 does not make the file an MP3.
    struct Case {
        std::string path;
        bool mp3;
    } cases[] = {{"/x/mix.MP3", true},   {"/x/mix.mp3", true}, {"C:\\x\\mix.Mp3", true}, {"/x/mix.wav", false},
                 {"/x/mix.flac", false}, {"/x/mix", false},    {"/x.mp3/mix", false},    {"C:\\x.mp3\\mix", false}};
    for (const auto& c : cases) EXPECT_EQ(isMP3Path(c.path), c.mp3) << c.path;

    auto s = workedExample();
    auto plan = svc->PlanExport(env, s.ID, "/x/mix.MP3");
    ASSERT_OK(plan);
    EXPECT_EQ(plan->encoder, (std::vector<std::string>{"-codec:a", "libmp3lame", "-b:a", "192k"}));

    // Through the real planning: a start in milliseconds is cut, not rounded.
    ASSERT_OK(svc->AddClip((*s.Tracks)[0].ID, "A", std::nullopt, 2.0004, 0.5));
    // 2.0006 s is 2000.6 ms, which rounding would make 2001, while the expected delay is 2000. The
    // two clips differ in duration so that each can be found in the graph by its own text.
    ASSERT_OK(svc->AddClip((*s.Tracks)[0].ID, "A", std::nullopt, 2.0006, 0.25));
    auto delayed = svc->PlanExport(env, s.ID, "/x/mix.wav");
    ASSERT_OK(delayed);
    std::string graph;
    oneRun(*delayed, "g", graph);
    for (const char* clip : {"atrim=duration=0.500000,asetpts=PTS-STARTPTS,adelay=2000|2000[",
                             "atrim=duration=0.250000,asetpts=PTS-STARTPTS,adelay=2000|2000["})
        EXPECT_NE(graph.find(clip), std::string::npos) << graph;
}

TEST_F(StorylineServiceTest, ExportsPlayableWavAndMp3LastingToTheLongestClipEnd) {
    auto s = workedExample();
    // The name's extension decides; a name without one of the four takes the format asked for.
    struct Case {
        std::string name, format, codec;
    } cases[] = {{"mix.wav", "mp3", "pcm_s16le"}, {"mix.MP3", "wav", "mp3"}, {"mix.flac", "", "flac"},
                 {"mix.opus", "wav", "opus"},     {"mix", "flac", "flac"},   {"mix.ogg", "opus", "opus"},
                 {"plain", "", "pcm_s16le"}};
    // The cases set name against format on purpose: mix.wav stays PCM though mp3 is asked for,
    // while mix.ogg has an extension that does not decide, so it becomes opus as asked. With
    // neither a known extension nor a format the result is PCM.
    for (const auto& [name, format, codec] : cases) {
        std::string out = tmp.file(name);
        auto r = svc->ExportStoryline(env, s.ID, out, format);
        ASSERT_OK(r) << r.error().message();
        // 4.5 s is where A ends. The tolerance leaves room for the padding that lossy codecs add.
        EXPECT_NEAR(probeDuration(out), 4.5, 0.1) << name;
        EXPECT_EQ(probeCodec(out), codec) << name;
    }
}

// ffmpeg's volumedetect over a file: its loudest sample in dB (-91 is digital silence).
double maxVolume(const std::string& path) {
    osexec::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-hide_banner", "-nostats", "-i", path, "-af", "volumedetect", "-f", "null", "-"};
    // volumedetect reports through ffmpeg's log on stderr, so that stream is captured and the log
    // level is left at its default.
    cmd.err = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    if (!r) return 0;
    auto at = r->err.find("max_volume: ");
    // 12 is the length of "max_volume: ", and stod stops at the unit after the number. A missing
    // report gives 0 dB, which can never pass for silence.
    return at == std::string::npos ? 0 : std::stod(r->err.substr(at + 12));
}

// The samples of a 16-bit WAV export.
std::vector<std::int16_t> samples16(const std::string& path) {
    std::string bytes = testing::readFile(path);
    auto wav = media::parseWav(bytes);
    EXPECT_TRUE(wav) << path;
    std::vector<std::int16_t> out;
    // A file of another sample size yields an empty list, so callers have to check for that before
    // they compare.
    if (!wav || wav->format.bitsPerSample != 16) return out;
    out.resize(wav->samples.size() / 2);
    // The samples are copied as bytes, which needs no alignment of the source and takes the host
    // to be little-endian like the file.
    std::memcpy(out.data(), wav->samples.data(), out.size() * 2);
    return out;
}

// A long storyline is mixed in groups of a few inputs per ffmpeg run: the result is the one-run
// mix within rounding, whatever the group size and however the clips overlap.
TEST_F(StorylineServiceTest, MixInGroupsEqualsTheOneRunMix) {
    writeWav(projectDir + "/audio/raw/a.wav", 0.7, 440);
    writeWav(projectDir + "/audio/raw/b.wav", 0.4, 523);
    addAudio("A", "a.wav", projectDir + "/audio/raw/a.wav");
    addAudio("B", "b.wav", projectDir + "/audio/raw/b.wav");
    auto s = svc->CreateStoryline("p", "Long");
    ASSERT_OK(s);
    auto second = svc->CreateTrack(s->ID);
    ASSERT_OK(second);
    for (int i = 0; i < 14; ++i) {
        // Overlaps on one track and across the two; out of order in time.
        double start = (i * 7 % 14) * 0.3;
        // No clip asks for more than its source holds: A is cut to 0.6 s of 0.7 s, and B plays its
        // 0.4 s in full.
        ASSERT_OK(svc->AddClip(i % 2 ? second->ID : (*s->Tracks)[0].ID, i % 3 ? "A" : "B", std::nullopt, start,
                               i % 3 ? 0.6 : 0.4));
    }
    std::string one = tmp.file("one.wav");
    // The reference is exported before setMixGroup is called, so it uses the service's default
    // group size.
    ASSERT_OK(svc->ExportStoryline(env, s->ID, one));
    auto want = samples16(one);
    ASSERT_FALSE(want.empty());
    // All three sizes are well below the 14 clips, so none of these exports can take its inputs in
    // one group.
    for (std::size_t group : {2u, 3u, 5u}) {
        svc->setMixGroup(group);
        std::string grouped = tmp.file("grouped.wav");
        auto r = svc->ExportStoryline(env, s->ID, grouped);
        ASSERT_OK(r) << r.error().message();
        auto got = samples16(grouped);
        // Equal length is required before the loop, which indexes both lists with the same
        // counter.
        ASSERT_EQ(got.size(), want.size()) << "group " << group;
        int worst = 0;
        for (std::size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
        // Partial mixes may round differently, so two steps of the 16-bit scale are allowed at any
        // one sample.
        EXPECT_LE(worst, 2) << "group " << group;
        // The partial mixes go away with the export.
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".orvane-work")) << e.path();
    }
}

// A script of ten thousand lines makes such a storyline: more inputs than one argument list or
// one process's open files may hold. It exports, as long as its last clip's end.
TEST_F(StorylineServiceTest, TenThousandClipsOnTwoTracksExport) {
    writeWav(projectDir + "/audio/raw/a.wav", 0.06, 440);
    addAudio("A", "a.wav", projectDir + "/audio/raw/a.wav");
    auto s = svc->CreateStoryline("p", "Script");
    ASSERT_OK(s);
    auto second = svc->CreateTrack(s->ID);
    ASSERT_OK(second);
    // One transaction around the loop spares a commit for each of the ten thousand clips.
    sql("BEGIN");
    double end = 0;
    for (int i = 0; i < 10000; ++i) {
        // Clips lie end to end on each track, the second track half a clip later: clip 2 starts at
        // 0.05 s and clip 3 at 0.075 s. The last, number 9999, starts at 249.975 s and so ends at
        // 250.025 s.
        double start = (i / 2) * 0.05 + (i % 2) * 0.025;
        ASSERT_OK(svc->AddClip(i % 2 ? second->ID : (*s->Tracks)[0].ID, "A", std::nullopt, start, 0.05));
        end = std::max(end, start + 0.05);
    }
    sql("COMMIT");
    std::string out = tmp.file("script.flac");
    auto r = svc->ExportStoryline(env, s->ID, out);
    // The message can carry ffmpeg's output, so only its first 2000 characters are printed.
    ASSERT_OK(r) << r.error().message().substr(0, 2000);
    EXPECT_NEAR(probeDuration(out), end, 0.02);
    EXPECT_EQ(probeCodec(out), "flac");
}

// The mute a user sets in the editor is stored and keeps the track out of the export.
TEST_F(StorylineServiceTest, MutedTrackIsStoredAndLeftOutOfTheExport) {
    auto s = workedExample();
    // The second track was added after s was returned, so its ID has to come from a fresh load.
    std::string second = (*svc->GetStoryline(s.ID)->Tracks)[1].ID;
    std::string first = (*s.Tracks)[0].ID;
    ASSERT_OK(svc->SetTrackMuted(first, true));
    auto loaded = svc->GetStoryline(s.ID);
    ASSERT_OK(loaded);
    EXPECT_TRUE((*loaded->Tracks)[0].Muted);
    EXPECT_FALSE((*loaded->Tracks)[1].Muted);
    EXPECT_ERROR(svc->SetTrackMuted("nope", true), "track not found: nope");

    // Only B (2.25 s from 0) is heard: the mix is silent where A alone would play.
    std::string out = tmp.file("muted.wav");
    ASSERT_OK(svc->ExportStoryline(env, s.ID, out));
    EXPECT_NEAR(probeDuration(out), 2.25, 0.1);
    ASSERT_OK(svc->SetTrackMuted(second, true));
    ASSERT_OK(svc->SetTrackMuted(first, false));
    std::string onlyA = tmp.file("only-a.wav");
    ASSERT_OK(svc->ExportStoryline(env, s.ID, onlyA));
    // With B muted the mix still starts at 0 and not at its first clip: 1.5 s of silence, then 3 s
    // of A.
    EXPECT_NEAR(probeDuration(onlyA), 4.5, 0.1);
    std::string head = tmp.file("head.wav");
    osexec::Command cut;
    cut.program = "ffmpeg";
    // The cut stops at 1.4 s, a little before A begins, so the piece should hold nothing but
    // silence.
    cut.args = {"-v", "error", "-i", onlyA, "-t", "1.4", head};
    ASSERT_TRUE(osexec::run(Context::background(), cut));
    EXPECT_LT(maxVolume(head), -80) << "B is muted, and A starts at 1.5 s";
    // The whole file must be loud, or the silence found in its head would prove nothing about
    // muting.
    EXPECT_GT(maxVolume(onlyA), -20);
}

TEST_F(StorylineServiceTest, ExportFailuresWriteNothing) {
    auto s = workedExample();
    auto empty = svc->CreateStoryline("p", "Empty");
    ASSERT_OK(empty);

    auto muted = svc->CreateStoryline("p", "Muted");
    ASSERT_OK(muted);
    ASSERT_OK(svc->AddClip((*muted->Tracks)[0].ID, "A", std::nullopt, 0, 1));
    // The flag is written straight to the table, so this case does not depend on SetTrackMuted.
    sql("UPDATE storyline_tracks SET muted = 1 WHERE storyline_id = ?", {muted->ID});

    auto bad = svc->CreateStoryline("p", "Not audio");
    ASSERT_OK(bad);
    // The file exists and has its row, so the export gets as far as ffmpeg, which then fails to
    // read it.
    testing::writeFile(projectDir + "/junk.wav", "not audio at all");
    addAudio("J", "junk.wav", projectDir + "/junk.wav");
    ASSERT_OK(svc->AddClip((*bad->Tracks)[0].ID, "J", std::nullopt, 0, 1));

    // The runtime's ffmpeg is used whenever it is installed; one that cannot run fails the export.
    Environment noFFmpeg = env;
    // FFmpegPath follows the install root, so changing the root in this copy points the export at
    // the file written below and leaves the fixture's environment as it was.
    noFFmpeg.InstallRoot = tmp.file("broken-runtime");
    fs::create_directories(noFFmpeg.InstallRoot + "/ffmpeg");
    testing::writeFile(noFFmpeg.FFmpegPath(), "not a program");
    // before runs just ahead of the export, and a null environment stands for the fixture's own.
    // The case that deletes a.wav has to stay last, as the file is not put back and the first case
    // exports the same storyline.
    struct Case {
        std::string name, storyline, wantPrefix;
        std::function<void()> before;
        const Environment* environment = nullptr;
    } cases[] = {
        {"ffmpeg cannot run", s.ID, "ffmpeg export failed: ", [] {}, &noFFmpeg},
        {"no clips", empty->ID, "no audio clips to export", [] {}},
        {"muted only", muted->ID, "no audio clips to export", [] {}},
        {"unknown storyline", "nope", "sql: no rows in result set", [] {}},
        {"ffmpeg fails", bad->ID, "ffmpeg export failed: exit status 1\n", [] {}},
        {"file deleted", s.ID, "audio file not found: " + projectDir + "/audio/raw/a.wav",
         [&] { fs::remove(projectDir + "/audio/raw/a.wav"); }},
    };
    for (const auto& c : cases) {
        c.before();
        std::string out = tmp.file("fail.wav");
        auto r = svc->ExportStoryline(c.environment ? *c.environment : env, c.storyline, out);
        ASSERT_FALSE(r) << c.name;
        // Only the start of the message is compared, since what follows may be ffmpeg's own
        // wording.
        EXPECT_EQ(r.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name;
        if (c.name == "ffmpeg fails") {
            EXPECT_GT(r.error().message().size(), c.wantPrefix.size()) << "ffmpeg's own output is kept";
        }
        // Neither the file itself nor a temporary one whose name begins with it may remain. This
        // also keeps the cases apart, as they share one output name.
        EXPECT_FALSE(fs::exists(out)) << c.name;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("fail.wav")) << c.name << ": " << e.path();
    }
}

// ffmpeg running out of space half-way must not cost the user the mix exported before.
TEST_F(StorylineServiceTest, ExportThatRunsOutOfSpaceKeepsTheEarlierFile) {
    auto s = workedExample();
    // The exports get a folder of their own, so that its listing shows nothing but the old file
    // and what a failed export might leave.
    fs::create_directories(tmp.file("out"));
    for (std::string name : {"mix.wav", "mix.mp3"}) {
        std::string out = tmp.file("out/" + name);
        testing::writeFile(out, "the mix of yesterday");
        // 4096 bytes is far too little for 4.5 s of sound: 16-bit mono at 16000 Hz takes 144000
        // bytes and an MP3 at 192 kbit/s about 108000. Writing therefore breaks off after it has
        // begun.
        auto r = testing::underFileSizeLimit(4096, [&] { return svc->ExportStoryline(env, s.ID, out); });
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().message().starts_with("ffmpeg export failed: ")) << r.error().message();
        EXPECT_EQ(testing::readFile(out), "the mix of yesterday") << name;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.file("out"))) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{name});
        // The next name is tested in the same folder and expects to be alone there.
        fs::remove(out);
    }
}

TEST_F(StorylineServiceTest, ClipWhoseSourceWasDeletedIsTitledAudioAndSkipped) {
    auto s = workedExample();
    // The clip's row outlives its source: it is still loaded, with no generated ID, but the plan
    // has just A left.
    sql("DELETE FROM generated_audio WHERE id = 'B'");
    auto loaded = svc->GetStoryline(s.ID);
    ASSERT_OK(loaded);
    auto clip = (*(*loaded->Tracks)[1].Clips)[0];
    EXPECT_FALSE(clip.GeneratedID);
    EXPECT_EQ(clip.Title, "Audio");
    auto plan = svc->PlanExport(env, s.ID, "/x/out.wav");
    ASSERT_OK(plan);
    EXPECT_EQ(plan->clips.size(), 1u);
}

TEST_F(StorylineServiceTest, TitlesComeFromFileNameThenGeneratedTitleElseAudio) {
    // These paths need not exist, because titles come from the rows and no file is opened here.
    addAudio("a-take", "take1.wav", "/x/take1.wav");
    addGenerated("g-titled", "It's late", "/x/g1.wav");
    addGenerated("g-untitled", nullptr, "/x/g2.wav");
    auto s = svc->CreateStoryline("p", "Titles");
    ASSERT_OK(s);
    std::string track = (*s->Tracks)[0].ID;
    // With both sources set, a generated title wins over the file name; a NULL title falls back to
    // the file name, and with neither the clip is called "Audio".
    struct Case {
        std::optional<std::string> audio, generated;
        std::string title;
    } cases[] = {
        {"a-take", std::nullopt, "take1.wav"}, {std::nullopt, "g-titled", "It's late"},
        {std::nullopt, "g-untitled", "Audio"}, {std::nullopt, std::nullopt, "Audio"},
        {"a-take", "g-titled", "It's late"},   {"a-take", "g-untitled", "take1.wav"},
    };
    std::map<std::string, std::string> want;
    for (const auto& c : cases) {
        auto clip = svc->AddClip(track, c.audio, c.generated, 0, 1);
        ASSERT_OK(clip);
        // AddClip returns the title blank; it is filled in when the storyline is loaded.
        EXPECT_EQ(clip->Title, "");
        want[clip->ID] = c.title;
    }
    auto loaded = svc->GetStoryline(s->ID);
    ASSERT_OK(loaded);
    // Titles are looked up by clip ID, so the test does not rely on the order of clips that all
    // start at 0.
    for (const auto& clip : *(*loaded->Tracks)[0].Clips) EXPECT_EQ(clip.Title, want[clip.ID]) << clip.ID;
}

TEST_F(StorylineServiceTest, JsonShapesOfNewLoadedAndUnknownStorylines) {
    auto s = svc->CreateStoryline("p", "Story");
    ASSERT_OK(s);
    nlohmann::json created = *s;
    EXPECT_EQ(created["project_id"], "p");
    EXPECT_EQ(created["name"], "Story");
    ASSERT_EQ(created["tracks"].size(), 1u);
    EXPECT_EQ(created["tracks"][0]["position"], 0);
    EXPECT_EQ(created["tracks"][0]["muted"], false);
    EXPECT_EQ(created["tracks"][0]["clips"], nlohmann::json::array());

    // A loaded storyline differs from a new one: project and name are blank, and a track without
    // clips has null where creation gave an empty array. Readers of the JSON have to accept both.
    nlohmann::json loaded = *svc->GetStoryline(s->ID);
    EXPECT_EQ(loaded["project_id"], "");
    EXPECT_EQ(loaded["name"], "");
    EXPECT_TRUE(loaded["tracks"][0]["clips"].is_null());

    auto clip = svc->AddClip((*s->Tracks)[0].ID, std::nullopt, std::nullopt, 1.25, 2);
    ASSERT_OK(clip);
    nlohmann::json c = *clip;
    EXPECT_EQ(c, (nlohmann::json{{"id", clip->ID},
                                 {"audio_id", nullptr},
                                 {"generated_id", nullptr},
                                 {"title", ""},
                                 {"start", 1.25},
                                 {"duration", 2.0}}));

    // Loading an unknown ID is no error; it gives a shell with that ID and null tracks. Exporting
    // one does fail, as the failure cases above show.
    nlohmann::json unknown = *svc->GetStoryline("nope");
    EXPECT_EQ(unknown, (nlohmann::json{{"id", "nope"}, {"project_id", ""}, {"name", ""}, {"tracks", nullptr}}));

    auto list = svc->ListStorylines("p");
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    // The list does not load tracks: the array is empty although this storyline has a track with a
    // clip.
    EXPECT_EQ(nlohmann::json((*list)[0])["tracks"], nlohmann::json::array());
    auto none = svc->ListStorylines("other");
    ASSERT_OK(none);
    EXPECT_EQ(nlohmann::json(*none), nlohmann::json::array());
}

TEST_F(StorylineServiceTest, NewTrackGoesOneBeyondTheHighestPositionInUse) {
    auto s = svc->CreateStoryline("p", "Story");
    ASSERT_OK(s);
    auto t1 = svc->CreateTrack(s->ID);
    auto t2 = svc->CreateTrack(s->ID);
    ASSERT_TRUE(t1 && t2);
    // Position 0 is already taken by the track that CreateStoryline makes.
    EXPECT_EQ(t1->Position, 1);
    EXPECT_EQ(t2->Position, 2);
    // Positions are not renumbered after a deletion, and none is handed out twice: counting
    // the tracks would give 2 again here.
    ASSERT_OK(svc->DeleteTrack(t1->ID));
    auto t3 = svc->CreateTrack(s->ID);
    ASSERT_OK(t3);
    // The highest position left is 2, so the next is 3, although just two tracks remain.
    EXPECT_EQ(t3->Position, 3);
    auto loaded = svc->GetStoryline(s->ID);
    ASSERT_OK(loaded);
    std::vector<long long> positions;
    for (const auto& t : *loaded->Tracks) positions.push_back(t.Position);
    EXPECT_EQ(positions, (std::vector<long long>{0, 2, 3}));
    EXPECT_FALSE(svc->CreateTrack("no-such-storyline"));
}

TEST_F(StorylineServiceTest, ConcurrentTrackCreationGetsDistinctPositions) {
    auto s = svc->CreateStoryline("p", "Story");
    ASSERT_OK(s);
    constexpr int kThreads = 8;
    // Each thread writes its own slot, so no lock is needed, and the slots are read after the
    // joins. A creation that fails leaves -1 behind, which the check on the lowest position
    // catches even if the values are still distinct.
    std::vector<long long> positions(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto t = svc->CreateTrack(s->ID);
            if (t) positions[i] = t->Position;
        });
    for (auto& t : threads) t.join();
    std::set<long long> distinct(positions.begin(), positions.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(*distinct.begin(), 1);
    // Eight distinct whole numbers from 1 to 8 leave no gap, so together the three checks fix the
    // exact set.
    EXPECT_EQ(*distinct.rbegin(), kThreads);
}

}  // namespace
}  // namespace orvane::service
