/*
 * Runs the audio and generated-audio services against a real database, workspace folder and
 * ffmpeg. The upload and delete tests compare table rows with files on disk. The Export tests
 * start from an uploaded MP3 and send it, or a generated row that points at stored audio, through
 * Export or Download. Download takes its destination from a SaveDialog, which the tests replace
 * with lambdas, while Export is given the path directly. Some rows are inserted straight through
 * the repositories to set up states such as an empty path or a vanished file.
 */
#include <sys/stat.h>
#include <filesystem>

#include "media_fixture.h"
#include "support/file_size_limit.h"
#include "support/testing.h"

namespace fs = std::filesystem;

namespace orvane::service::test {
namespace {

using Audio = MediaServices;

TEST_F(Audio, SameSourceTwiceGivesTwoRowsAndTwoFiles) {
    std::string project = newProject();
    testing::writeFile(tmp.file("a.wav"), makeWav({}));
    auto one = audio().UploadAudio(project, tmp.file("a.wav"));
    auto two = audio().UploadAudio(project, tmp.file("a.wav"));
    ASSERT_TRUE(one && two);
    // The same source path must not make two rows share one stored file, or deleting the first
    // upload would take the second one's audio with it.
    EXPECT_NE(one->Path, two->Path);
    EXPECT_TRUE(fs::exists(one->Path) && fs::exists(two->Path));
    auto list = audio().ListAudio(project);
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), 2u);
}

TEST_F(Audio, RefusedUploadsWriteNothing) {
    std::string project = newProject();
    testing::writeFile(tmp.file("a.wav"), makeWav({}));
    fs::create_directories(tmp.file("folder.wav"));
    // A FIFO without a writer: an ordinary open() for reading would wait for ever.
    ASSERT_EQ(::mkfifo(tmp.file("pipe.wav").c_str(), 0600), 0);
    // Each case breaks one thing and leaves the rest valid, so the expected text shows which check
    // refused it. The last id is well formed and its source is readable, so it gets as far as the
    // database, where the foreign key to the project refuses the row.
    struct Case {
        std::string project, source, error;
    } cases[] = {
        {"../escape", tmp.file("a.wav"), "invalid project id"},
        {"/etc", tmp.file("a.wav"), "invalid project id"},
        {"", tmp.file("a.wav"), "invalid project id"},
        {project, tmp.file("missing.wav"), "open " + tmp.file("missing.wav") + ": No such file or directory"},
        {project, tmp.file("folder.wav"), "read " + tmp.file("folder.wav") + ": Is a directory"},
        {project, tmp.file("pipe.wav"), "open " + tmp.file("pipe.wav") + ": not a regular file"},
        {"no-such-project", tmp.file("a.wav"), "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project + " " + c.source);
        auto up = audio().UploadAudio(c.project, c.source);
        ASSERT_FALSE(up);
        // A substring is enough here, so a service may put context around the message without
        // breaking the test.
        EXPECT_NE(up.error().message().find(c.error), std::string::npos) << up.error().message();
    }
    // The workspace is the folder "workspace" inside tmp, so an unchecked id "../escape" would
    // resolve to tmp/escape.
    EXPECT_FALSE(fs::exists(tmp.file("escape")));
    // The valid project was used with three bad sources, and none of them may leave a partial copy
    // in its raw folder.
    EXPECT_TRUE(fs::is_empty(wsFile(project + "/audio/raw")));
    // No stray folder that the next start would turn into a project.
    EXPECT_FALSE(fs::exists(wsFile("no-such-project")));
    // Queries the table directly, across all projects, because a row under a refused id would not
    // show in a listing of the valid project.
    auto rows = db->query("SELECT id FROM audio_files");
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->empty());
}

// Covers three states: row and file both present, row present but file removed by hand, and no row
// at all. Only the last is an error, so a missing file can never make a row undeletable.
TEST_F(Audio, DeleteToleratesAFileAlreadyGone) {
    std::string project = newProject();
    testing::writeFile(tmp.file("a.wav"), makeWav({}));
    auto a = audio().UploadAudio(project, tmp.file("a.wav"));
    auto b = audio().UploadAudio(project, tmp.file("a.wav"));
    ASSERT_TRUE(a && b);
    ASSERT_OK(audio().DeleteAudio(a->ID));
    EXPECT_FALSE(fs::exists(a->Path));
    fs::remove(b->Path);
    ASSERT_OK(audio().DeleteAudio(b->ID));
    EXPECT_FALSE(audioRepo().GetByID(b->ID));
    // The row of a went with the first delete, so the second attempt fails on the lookup and
    // returns the database's text unchanged.
    auto missing = audio().DeleteAudio(a->ID);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

    // gone.wav was never written, so this row starts in the state that b reached by hand above,
    // now for the generated service.
    ASSERT_OK(generatedRepo().Create("g", project, std::nullopt, "", tmp.file("gone.wav"), "t", std::nullopt));
    ASSERT_OK(generated().Delete("g"));
    EXPECT_FALSE(generatedRepo().GetByID("g"));
}

// Adds one project and one uploaded MP3 to the base fixture, so that each export test has a stored
// file that is not WAV.
class Export : public MediaServices {
protected:
    void SetUp() override {
        // The base set-up must come first, because newProject() and audio() use the database and
        // services it creates.
        MediaServices::SetUp();
        project = newProject();
        makeMp3(tmp.file("take.mp3"));
        auto up = audio().UploadAudio(project, tmp.file("take.mp3"));
        ASSERT_OK(up) << up.error().message();
        // Keeps a copy of the uploaded row; its Path is the stored file in the workspace, not
        // take.mp3 in tmp.
        mp3 = *up;
    }
    std::string project;
    AudioFile mp3;
};

TEST_F(Export, WavIsAByteCopyAndMp3IsDecodable) {
    ASSERT_OK(audio().Export(mp3.ID, "wav", tmp.file("copy.wav")));
    // Format "wav" with a .wav name copies the stored bytes without converting them, so copy.wav
    // holds MP3 data here. A change that starts to transcode would fail this comparison.
    EXPECT_EQ(testing::readFile(tmp.file("copy.wav")), testing::readFile(mp3.Path));

    testing::writeFile(tmp.file("s.wav"), makeWav({}));
    auto wav = audio().UploadAudio(project, tmp.file("s.wav"));
    ASSERT_OK(wav);
    ASSERT_OK(generatedRepo().Create("g", project, std::nullopt, "t", wav->Path, "qwen_design", std::nullopt));
    // The audio round converts a stored MP3 and the generated round a stored WAV, and both must
    // give the same codec, rate and channel count.
    for (bool fromGenerated : {false, true}) {
        std::string dest = tmp.file("out.mp3");
        // Both rounds write to the same name, so the earlier result is removed first; otherwise
        // the second round could pass on the file left by the first.
        fs::remove(dest);
        auto st = fromGenerated ? generated().Export("g", "mp3", dest) : audio().Export(mp3.ID, "mp3", dest);
        ASSERT_OK(st) << st.error().message();
        auto probe = runTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                         "-of", "default=noprint_wrappers=1", dest});
        ASSERT_TRUE(probe.status.success()) << probe.out;
        EXPECT_NE(probe.out.find("codec_name=mp3"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("sample_rate=44100"), std::string::npos) << probe.out;
        // ffmpeg's sine source is mono, so two channels in the audio round show that the export
        // sets the layout and does not just keep the source's.
        EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;
    }
}

// FLAC and Ogg Opus come from the same ffmpeg; a download whose chosen name has another known
// extension than the asked format follows the name.
TEST_F(Export, FlacAndOpusAndTheChosenExtension) {
    testing::writeFile(tmp.file("s.wav"), makeWav({}));
    auto wav = audio().UploadAudio(project, tmp.file("s.wav"));
    ASSERT_OK(wav);
    ASSERT_OK(generatedRepo().Create("g", project, std::nullopt, "t", wav->Path, "qwen_design", std::nullopt));
    // EXPECT is used because ASSERT needs a function returning void, and this lambda returns the
    // tool's output.
    auto probe = [&](const std::string& path) {
        auto r = runTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name:format=format_name", "-of",
                                     "default=noprint_wrappers=1", path});
        EXPECT_TRUE(r.status.success()) << r.out;
        return r.out;
    };
    // The format is what the caller asks for, the file is the chosen name, and the other two are
    // what ffprobe must report. For example, "wav" with typed.flac must give FLAC, while "mp3"
    // with typed-mp3 has no extension, as there is no dot, and stays MP3.
    struct Case {
        std::string format, file, codec, container;
    } cases[] = {{"flac", "out.flac", "codec_name=flac", "format_name=flac"},
                 {"opus", "out.opus", "codec_name=opus", "format_name=ogg"},
                 {"wav", "typed.flac", "codec_name=flac", "format_name=flac"},
                 {"mp3", "typed.opus", "codec_name=opus", "format_name=ogg"},
                 // A name without one of the extensions gets the format asked for.
                 {"flac", "typed", "codec_name=flac", "format_name=flac"},
                 {"opus", "typed.ogg", "codec_name=opus", "format_name=ogg"},
                 {"mp3", "typed-mp3", "codec_name=mp3", "format_name=mp3"}};
    std::string chosen;
    // The lambda reads chosen by reference, so the value set in each turn of the loop is what the
    // dialog answers.
    SaveDialog dialog = [&](const SaveDialogRequest&) -> Result<std::string> { return chosen; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        chosen = tmp.file(c.file);
        // Names that start with "out" go through Export and the rest through Download, so the rule
        // that the name decides is checked on the dialog path.
        if (c.file.starts_with("out"))
            ASSERT_OK(generated().Export("g", c.format, chosen));
        else
            ASSERT_OK(generated().Download("g", c.format, dialog));
        auto out = probe(chosen);
        EXPECT_NE(out.find(c.codec), std::string::npos) << out;
        EXPECT_NE(out.find(c.container), std::string::npos) << out;
    }
    // "ogg" is accepted as a file extension, as typed.ogg shows, but not as a format word; the
    // caller has to ask for "opus".
    EXPECT_EQ(generated().Export("g", "ogg", tmp.file("x.ogg")).error().message(), "unsupported format: ogg");
}

// A download over an earlier file of the same name that runs out of space leaves that file as it
// was and no partial file beside it.
TEST_F(Export, ExportThatRunsOutOfSpaceKeepsTheEarlierFile) {
    testing::writeFile(tmp.file("big.wav"), makeWav({}));  // one second: far more than the limit
    // The upload runs before the limit is set, since it has to store 44 + 176400 = 176444 bytes,
    // far above the 4096 allowed later.
    auto big = audio().UploadAudio(project, tmp.file("big.wav"));
    ASSERT_OK(big);
    // A folder of its own keeps the database and source files out of the listing below, so any
    // extra name there comes from the export.
    fs::create_directories(tmp.file("out"));
    // "wav" exercises the plain copy and "mp3" the conversion; both must fail without touching the
    // earlier file.
    for (std::string format : {"wav", "mp3"}) {
        std::string dest = tmp.file("out/take." + format);
        testing::writeFile(dest, "an earlier download");
        auto r = testing::underFileSizeLimit(4096, [&] { return audio().Export(big->ID, format, dest); });
        ASSERT_FALSE(r) << format;
        EXPECT_EQ(testing::readFile(dest), "an earlier download") << format;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.file("out"))) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"take." + format}) << format;
        // Clears the folder for the next format, whose listing must hold exactly one name.
        fs::remove(dest);
    }
}

TEST_F(Export, Failures) {
    testing::writeFile(tmp.file("garbage.bin"), std::string(1000, 'x'));
    // Inserted through the repository, so the upload code never sees the 1000 bytes of 'x' and the
    // failure has to come from ffmpeg during export.
    ASSERT_OK(audioRepo().Create("junk", project, "garbage.bin", tmp.file("garbage.bin"), 0, 0, 0));
    ASSERT_OK(generatedRepo().Create("nopath", project, std::nullopt, "", "", "t", std::nullopt));

    // Format names are matched with case, so "WAV" is refused even though the audio itself is
    // valid.
    auto upper = audio().Export(mp3.ID, "WAV", tmp.file("x"));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message(), "unsupported format: WAV");

    // The row exists but its path is empty, which must be reported differently from the unknown id
    // in the next case.
    auto noPath = generated().Export("nopath", "wav", tmp.file("x"));
    ASSERT_FALSE(noPath);
    EXPECT_EQ(noPath.error().message(), "file path missing");

    auto unknown = generated().Export("none", "wav", tmp.file("x"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "sql: no rows in result set");

    auto bad = audio().Export("junk", "mp3", tmp.file("bad.mp3"));
    ASSERT_FALSE(bad);
    // The message is the exit status, a line break, then ffmpeg's output, which names the input
    // file. Only the start is compared, as the status number may differ between ffmpeg builds.
    EXPECT_TRUE(bad.error().message().starts_with("ffmpeg error: exit status ")) << bad.error().message();
    EXPECT_NE(bad.error().message().find("\n"), std::string::npos);
    EXPECT_NE(bad.error().message().find("garbage.bin"), std::string::npos) << "ffmpeg's own output is kept";

    {
        // PATH points at a folder without an ffmpeg, so the lookup itself fails. The message then
        // ends with the line break because there is no tool output to follow it. The block keeps
        // the changed PATH away from the code after it.
        testing::ScopedEnv noPathEnv("PATH", tmp.path().c_str());
        auto missing = audio().Export(mp3.ID, "mp3", tmp.file("y.mp3"));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "ffmpeg error: exec: \"ffmpeg\": executable file not found in $PATH\n");
    }

    // Exporting onto the stored file itself must not truncate it.
    std::string before = testing::readFile(mp3.Path);
    ASSERT_OK(audio().Export(mp3.ID, "wav", mp3.Path));
    EXPECT_EQ(testing::readFile(mp3.Path), before);
}

TEST_F(Export, DownloadOffersTheSaveDialogAndHonoursCancel) {
    // Records each request in order: index 0 is the cancelled download, 1 the chosen file, 2 the
    // untitled row and 3 the titled one.
    std::vector<SaveDialogRequest> asked;
    std::string answer;
    SaveDialog dialog = [&](const SaveDialogRequest& r) -> Result<std::string> {
        asked.push_back(r);
        return answer;
    };
    // answer is still empty, which stands for a cancelled dialog, and the call must report
    // success.
    ASSERT_OK(audio().Download(mp3.ID, "wav", dialog));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Save Audio");
    // The asked format is appended to the stored name without stripping its old extension:
    // "take.mp3" and "wav" give "take.mp3.wav".
    EXPECT_EQ(asked[0].defaultName, "take.mp3.wav");
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0], (std::pair<std::string, std::string>{"Audio Files", "*.wav"}));
    auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());

    answer = tmp.file("chosen.wav");
    ASSERT_OK(audio().Download(mp3.ID, "wav", dialog));
    EXPECT_EQ(testing::readFile(answer), testing::readFile(mp3.Path));
    // Exactly one new entry may appear, so a temporary file left beside the result would fail the
    // test.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before + 1);

    ASSERT_OK(generatedRepo().Create("untitled", project, std::nullopt, "", mp3.Path, "t", std::nullopt));
    ASSERT_OK(generatedRepo().Create("titled", project, std::nullopt, "Hello", mp3.Path, "t", std::nullopt));
    // An empty answer cancels the next two downloads, so they test only the suggested names and
    // convert nothing. An empty title falls back to "audio".
    answer.clear();
    ASSERT_OK(generated().Download("untitled", "mp3", dialog));
    ASSERT_OK(generated().Download("titled", "mp3", dialog));
    EXPECT_EQ(asked[2].defaultName, "audio.mp3");
    EXPECT_EQ(asked[3].defaultName, "Hello.mp3");

    // A dialog that fails is not a cancel: its error must reach the caller unchanged.
    SaveDialog broken = [](const SaveDialogRequest&) -> Result<std::string> { return fail("no display"); };
    auto st = generated().Download("titled", "mp3", broken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no display");
}

}  // namespace
}  // namespace orvane::service::test
