// Books rendered through the real job pipeline against the stand-in speech service (every request
// counted there), and exported with real ffmpeg: only changed chunks are asked for again, and
// the exported files are what the preset and the player need.

#include <regex>

#include "client/base64.h"
#include "client/whisper_client.h"
#include "media/book_audio.h"
#include "osexec/osexec.h"
#include "repository/book_render_repository.h"
#include "repository/book_repository.h"
#include "repository/lexicon_repository.h"
#include "repository/quality_repository.h"
#include "service/book_export.h"
#include "service/book_render.h"
#include "service/book_service.h"
#include "service_speech/speech_fixture.h"

namespace orvane::jobs::test {
namespace {

// The sample rate the scripted speech service is told to use for the tones it answers with.
constexpr int kRate = 24000;

// One chunk each with chunks of at most 100 characters.
std::string sentence(const std::string& chapter, int i) {
    // With Alpha and a one-digit number this is 77 characters. Two of them and a space make 155,
    // over the limit of 100, so neighbours cannot share a chunk, and the tests can count sentences
    // to know how many requests to expect.
    return fmt::format("In {} this is sentence number {}, and it runs on for a little while longer.", chapter, i);
}

// Sentences are numbered from 1 and joined by single spaces, so a test can find one again by
// calling sentence with the same name and number.
std::string chapterText(const std::string& name, int sentences) {
    std::string t;
    for (int i = 1; i <= sentences; ++i) t += (t.empty() ? "" : " ") + sentence(name, i);
    return t;
}

// The script sends one progress step and then a tone whose length is set per character of the
// text, so longer chapters give longer audio and durations can be checked without real speech.
json toneRoute() {
    return answer({progressStep(50, "Generating"), {{"result_wav", {{"rate", kRate}, {"ms_per_char", 10}}}}});
}

// Puts the book services on top of the speech job pipeline of the base fixture. They share one
// database and queue with the workers, so what book() reports after render() comes from what the
// jobs recorded. A test makes a book, renders it, and then looks at the requests the service
// received.
class BookRenderTest : public SpeechHandlersTest {
protected:
    BookRenderTest() {
        // This limit is what makes one sentence one chunk; the counts in the tests below depend on
        // it.
        EXPECT_TRUE(settingsRepo.Set("tts_chunk_chars", "100"));
        // Job events reach the rendering service as they reach the front-end in the application.
        fanout.SetDownstream(&publisher);
        // The job context and the queue must both publish to the fanout, because the rendering
        // service listens there. The fanout passes events on to the base fixture's publisher,
        // which would otherwise lose them.
        p.jc.SetPublisher(&fanout);
        p.queue->SetPublisher(&fanout);
        // Has to name the books folder under the data folder given to the book service below,
        // because the workers fill the chunk store there and DeleteBook must find it to remove it.
        p.jc.BooksRoot = dir.file("data/books");
        service.setScript(allRoutes(toneRoute()));
    }
    // Stops the workers before this class's members are destroyed. The fanout and the services go
    // right after this body, and a job still running would publish into them.
    ~BookRenderTest() override { p.stop(); }

    // Builds the book from plain text, where each \"Chapter N\" line starts a chapter. The name in
    // a pair appears only in the sentences and is not the chapter's title. Returns the new book's
    // id.
    std::string makeBook(const std::vector<std::pair<std::string, int>>& chapters) {
        std::string text;
        int number = 0;
        for (const auto& [name, n] : chapters)
            text += fmt::format("Chapter {}\n\n{}\n\n", ++number, chapterText(name, n));
        auto b = books.CreateBook("p1", "The Book", text);
        EXPECT_OK(b);
        // The voice is set here because a book without one is refused by RenderBook.
        EXPECT_OK(books.SetBookVoice(b->ID, {{"mode", "design"}, {"instruct", "a calm narrator"}}, std::nullopt));
        return b ? b->ID : "";
    }
    // Renders and waits for every queued chapter.
    void render(const std::string& bookID, const std::vector<std::string>& chapters = {}) {
        // The pipeline starts with the first rendering, not in the constructor, so a test can
        // still change the script, the settings and the job context beforehand. Later calls reuse
        // the running workers.
        if (!p.scheduler) p.start();
        // An empty chapter list asks for the whole book. The ids are those of the queued jobs.
        auto ids = render_.RenderBook(bookID, chapters);
        ASSERT_OK(ids);
        for (const auto& id : *ids) {
            // Waits for any final state and checks for success separately, so a failed job is
            // reported at once with its error instead of as a timeout.
            ASSERT_TRUE(eventually([&] { return p.isFinal(id); })) << p.status(id);
            ASSERT_EQ(p.status(id), "completed") << error(id);
        }
        // The chapter's rendering is recorded on the worker's thread as the job completes.
        ASSERT_TRUE(eventually([&] {
            // A book that cannot be read counts as not ready and is read again. Without this wait
            // a test could still see a chapter as rendering although its job has completed.
            auto b = books.GetBook(bookID);
            return b && std::ranges::none_of(
                            *b->Chapters, [](const auto& c) { return c.State == "queued" || c.State == "rendering"; });
        }));
    }
    // Gives the texts sent to the speech service, in order, from request number from on. A test
    // notes service.posts().size() before a rendering and passes it here to see only what that
    // rendering asked for.
    std::vector<std::string> postedTexts(std::size_t from = 0) {
        std::vector<std::string> out;
        auto posts = service.posts();
        for (std::size_t i = from; i < posts.size(); ++i)
            for (auto& part : posts[i]["parts"])
                if (part["name"] == "text")
                    out.push_back(client::decodeBase64(part["data_b64"].get<std::string>()).value_or("<bad>"));
        return out;
    }
    // Reads the book afresh on each call, so states and counts take in the edits and renderings
    // made since the last one. A value returned earlier stays as it was.
    service::BookData book(const std::string& id) {
        auto b = books.GetBook(id);
        EXPECT_OK(b);
        return b ? *b : service::BookData{};
    }

    // The members below are built from one another in this order: the repositories first, then the
    // book service, then the rendering and export services that use it. Moving one up would hand
    // out an object not yet constructed.
    JobEventFanout fanout;
    repository::BookRepository bookRepo{*p.db};
    repository::LexiconRepository lexicon{*p.db};
    repository::BookRenderRepository takes{*p.db};
    service::BookService books{bookRepo, lexicon, settingsRepo, dir.file("data")};
    service::BookRenderService render_{books, bookRepo, lexicon, settingsRepo, *p.jobRepo, takes, *p.queue, ws, fanout};
    service::BookExportService exporter{books, bookRepo, ""};
};

// A rendered book asks nothing again; one edited sentence is the one request of the next
// rendering, whichever chapters are rendered; the book's store goes with the book.
TEST_F(BookRenderTest, EditingOneSentenceRendersExactlyItsChunk) {
    const std::string id = makeBook({{"Alpha", 4}, {"Beta", 3}});
    auto before = book(id);
    ASSERT_EQ(before.Chapters->size(), 2u);
    EXPECT_EQ(before.Chapters->at(0).State, "not_rendered");
    // Four sentences make four chunks, and none is in the store yet.
    EXPECT_EQ(before.Chapters->at(0).ChunksToRender, 4);
    EXPECT_EQ(before.Progress, 0);

    render(id);
    // Four chunks of Alpha and three of Beta.
    EXPECT_EQ(postedTexts().size(), 7u);
    auto rendered = book(id);
    EXPECT_EQ(rendered.Progress, 100);
    for (const auto& c : *rendered.Chapters) {
        EXPECT_EQ(c.State, "rendered") << c.Title;
        EXPECT_EQ(c.ChunksToRender, 0) << c.Title;
        ASSERT_TRUE(c.Duration) << c.Title;
        // Even the shorter chapter is long enough: Beta's three sentences of 76 characters, at 10
        // ms a character, come to about 2.28 s.
        EXPECT_GT(*c.Duration, 2.0) << c.Title;
        EXPECT_TRUE(c.AudioURL && c.AudioURL->starts_with("/generated/")) << c.Title;
    }

    // Rendering again unchanged asks for nothing.
    const std::size_t asked = service.posts().size();
    render(id);
    EXPECT_EQ(postedTexts(asked), std::vector<std::string>{});

    const auto alpha = rendered.Chapters->at(0);
    const std::string edited = sentence("Alpha", 3);
    std::string text = chapterText("Alpha", 4);
    // At 73 characters this still fills a chunk of its own next to sentences of 77, so the
    // boundaries of the other chunks do not move and only this one has to be asked for.
    const std::string changed = "In Alpha this sentence was written again, and now it says something else.";
    text.replace(text.find(edited), edited.size(), changed);
    // Only the text is given; the title and the skip flag are passed as nullopt and stay as they
    // are.
    ASSERT_OK(books.UpdateBookChapter(alpha.ID, {.Title = std::nullopt, .Text = text, .Skip = std::nullopt}));
    auto after = book(id);
    EXPECT_EQ(after.Chapters->at(0).State, "changed");
    EXPECT_EQ(after.Chapters->at(0).ChunksToRender, 1);
    EXPECT_EQ(after.Chapters->at(1).State, "rendered");

    const std::size_t asked2 = service.posts().size();
    render(id);
    // The comparison covers the content as well as the count: the one new request must carry the
    // rewritten sentence. Beta was in the rendering too and asked for nothing.
    EXPECT_EQ(postedTexts(asked2), std::vector<std::string>{changed});
    auto again = book(id);
    EXPECT_EQ(again.Chapters->at(0).State, "rendered");
    EXPECT_EQ(again.Chapters->at(0).ChunksToRender, 0);

    const std::string store = dir.file("data/books/" + id + "/chunks");
    // Seven chunks come from the first rendering and one from the edit. Reaching eight means the
    // chunk of the replaced sentence is still in the store.
    EXPECT_GE(std::distance(fs::directory_iterator(store), fs::directory_iterator{}), 8);
    ASSERT_OK(books.DeleteBook(id));
    EXPECT_FALSE(fs::exists(dir.file("data/books/" + id)));
}

// What is not rendered, and what cannot be, queues nothing.
TEST_F(BookRenderTest, SkippedChaptersAndMissingVoicesQueueNothing) {
    const std::string id = makeBook({{"Alpha", 1}, {"Beta", 1}, {"Gamma", 1}});
    auto b = book(id);
    const auto& ch = *b.Chapters;
    // ch refers into b, which was read before this change. It is used for the ids only; the state
    // after rendering is read anew through book().
    ASSERT_OK(books.UpdateBookChapter(ch[1].ID, {.Title = std::nullopt, .Text = std::nullopt, .Skip = true}));
    // One unknown id is enough to refuse the call. The texts compared after the next rendering
    // would also show any chapter queued by this one.
    EXPECT_ERROR(render_.RenderBook(id, {"no-such-chapter"}), "is not a chapter of this book");
    render(id);
    EXPECT_EQ(postedTexts(), (std::vector<std::string>{sentence("Alpha", 1), sentence("Gamma", 1)}));
    EXPECT_EQ(book(id).Chapters->at(1).State, "not_rendered");

    // No voice is set on this book, unlike those from makeBook, so RenderBook has to refuse it
    // although it has text to speak.
    auto voiceless = books.CreateBook("p1", "Quiet", "# One\n\nSome words to say.");
    ASSERT_OK(voiceless);
    // The jobs are counted before and after, as an error alone would not show whether something
    // had been queued first. The limit of 100 is far above the few jobs this test makes, so an
    // extra one would change the count.
    const auto jobsBefore = p.jobRepo->ListAll(100);
    EXPECT_ERROR(render_.RenderBook(voiceless->ID, {}), "has no voice");
    const auto jobsAfter = p.jobRepo->ListAll(100);
    ASSERT_OK(jobsBefore);
    ASSERT_OK(jobsAfter);
    auto count = [](const auto& list) { return list ? list->size() : 0u; };
    EXPECT_EQ(count(*jobsAfter), count(*jobsBefore));
}

// A style changed in one stretch marks exactly that stretch's chunks, and rendering again asks
// for exactly those: the count GetBook gives is the count the rendering asks for.
TEST_F(BookRenderTest, ChangingAStyleMarksExactlyItsChunks) {
    const std::string plain1 = sentence("Alpha", 1), styled2 = sentence("Alpha", 2), styled3 = sentence("Alpha", 3),
                      plain4 = sentence("Alpha", 4);
    // The style tags enclose the second and third sentences. They must not reach the service as
    // text, which the comparison with the bare sentences below confirms.
    auto styledText = [&](const std::string& style) {
        return fmt::format("{} [style: {}] {} {} [/style] {}", plain1, style, styled2, styled3, plain4);
    };
    // The single sentence only serves to get a chapter; its text is replaced before anything is
    // rendered.
    const std::string id = makeBook({{"Alpha", 1}});
    const auto chapter = book(id).Chapters->at(0);
    ASSERT_OK(books.UpdateBookChapter(chapter.ID,
                                      {.Title = std::nullopt, .Text = styledText("whispering"), .Skip = std::nullopt}));
    EXPECT_EQ(book(id).Chapters->at(0).ChunksToRender, 4);
    render(id);
    EXPECT_EQ(postedTexts().size(), 4u);
    EXPECT_EQ(book(id).Chapters->at(0).ChunksToRender, 0);

    ASSERT_OK(books.UpdateBookChapter(chapter.ID,
                                      {.Title = std::nullopt, .Text = styledText("shouting"), .Skip = std::nullopt}));
    auto changed = book(id).Chapters->at(0);
    EXPECT_EQ(changed.State, "changed");
    // The sentences themselves are the same in both versions. Only the two inside the tags get
    // another instruction, so the style has to count when deciding whether a stored chunk still
    // fits.
    EXPECT_EQ(changed.ChunksToRender, 2);
    const std::size_t asked = service.posts().size();
    render(id);
    EXPECT_EQ(postedTexts(asked), (std::vector<std::string>{styled2, styled3}));
    std::vector<std::string> instructions;
    auto posts = service.posts();
    for (std::size_t i = asked; i < posts.size(); ++i)
        for (auto& part : posts[i]["parts"])
            if (part["name"] == "instruct")
                instructions.push_back(client::decodeBase64(part["data_b64"].get<std::string>()).value_or("<bad>"));
    // The style is appended to the voice's own instruction and does not replace it: \"a calm
    // narrator\" and \"shouting\" are sent as one text, once for each of the two chunks.
    EXPECT_EQ(instructions, (std::vector<std::string>(2, "a calm narrator, shouting")));
}

// The application's transcription client as the quality check's ear.
class WhisperEar : public Transcriber {
public:
    explicit WhisperEar(std::string url) : client(std::move(url)) {}
    // Answers yes without contacting the service and leaves the message untouched.
    bool Available(std::string&) override { return true; }
    Result<std::string> Transcribe(const Context& ctx, const std::string& path, const std::string& language) override {
        return client.Transcribe(ctx, path, language);
    }
    client::WhisperClient client;
};

// A chunk spoken again by the quality check is kept in the book's store as the attempt that
// passed, so the next rendering reuses it and asks nothing, not even to repair the first attempt.
TEST_F(BookRenderTest, ChunkStoreKeepsTheAttemptTheQualityCheckKept) {
    testing::ScriptedService whisper{
        "fake_whisper.py",
        {{"health", {200}}, {"routes", {{"/transcribe", answer({{{"transcript_of_upload", true}}})}}}}};
    WhisperEar ear{whisper.url()};
    repository::QualityRepository quality{*p.db};
    // These pointers go to objects local to this test. They are set before render() starts the
    // workers, and the workers have to be stopped before the objects go.
    p.jc.Hearing = &ear;
    p.jc.QualityRepo = &quality;
    ASSERT_TRUE(settingsRepo.Set("qc_mode", "retry"));
    // Tight enough to catch a single dropped word: the sentence has 16 words, so losing one gives
    // 1/16 = 0.0625, above 0.05.
    ASSERT_TRUE(settingsRepo.Set("qc_max_wer", "0.05"));
    // The third sentence loses a word on its first attempt only.
    service.setScript(allRoutes(
        answer({progressStep(50, "Generating"),
                {{"result_wav_spoken",
                  {{"damage", json::array({{{"contains", "number 3"}, {"kind", "drop"}, {"times", 1}}})}}}}})));
    const std::string id = makeBook({{"Alpha", 4}});
    render(id);
    // Four chunks and one more request for the third sentence, whose first attempt lost a word.
    EXPECT_EQ(postedTexts().size(), 5u);

    // A multiset keeps duplicates, so a store holding both attempts at one sentence would not
    // compare equal.
    std::multiset<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir.file("data/books/" + id + "/chunks"))) {
        const std::string bytes = testing::readFile(e.path().string());
        const auto at = bytes.find("SPOKEN:");
        ASSERT_NE(at, std::string::npos) << e.path();
        // The 7 is the length of the mark. With the mark at byte 100 and the NUL at 184, the text
        // starts at 107 and has 184 - 100 - 7 = 77 characters.
        kept.insert(bytes.substr(at + 7, bytes.find('\0', at) - at - 7));
    }
    EXPECT_EQ(kept, (std::multiset<std::string>{sentence("Alpha", 1), sentence("Alpha", 2), sentence("Alpha", 3),
                                                sentence("Alpha", 4)}));

    // Both services are counted from here on, because the second rendering should ask nothing of
    // the speech service and yet have its stored chunks checked again.
    const std::size_t asked = service.posts().size();
    const std::size_t heard = whisper.posts().size();
    render(id);
    EXPECT_EQ(postedTexts(asked), std::vector<std::string>{});
    // Each kept chunk was heard again and passed.
    EXPECT_EQ(whisper.posts().size(), heard + 4);
    // The workers must stop while ear, quality and whisper still exist. These locals are destroyed
    // at the end of this body, before the fixture's destructor would stop the pipeline.
    p.stop();
}

// Gives what ffprobe prints about the chapters, streams and container as JSON text. If the program
// cannot be run the result is empty, which the caller's check for a JSON object turns into a
// failure.
std::string ffprobeJSON(const std::string& path) {
    osexec::Command cmd;
    cmd.program = "ffprobe";
    cmd.args = {"-v", "error", "-print_format", "json", "-show_chapters", "-show_streams", "-show_format", path};
    cmd.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), cmd);
    return r ? r->out : "";
}

// The rendered book leaves as an M4B a player reads (chapters, titles, lengths, cover, tags) at
// podcast loudness, or as numbered ACX chapter files; a book with a chapter not rendered yet, or
// options that do not go together, leave nothing.
TEST_F(BookRenderTest, ExportsAnM4bAndAcxChapterFiles) {
    const std::string id = makeBook({{"Alpha", 3}, {"Beta", 2}});
    // Titles are not spoken: renaming a chapter leaves its rendering as it is.
    const auto created = book(id);
    // The colon and the slash are chosen for the two formats: an M4B must keep these titles as
    // they are, while the names of the chapter files must lose both characters.
    for (auto [i, title] : {std::pair{0, "Alpha: the start"}, std::pair{1, "Beta / end"}})
        ASSERT_OK(books.UpdateBookChapter(created.Chapters->at(i).ID,
                                          {.Title = title, .Text = std::nullopt, .Skip = std::nullopt}));
    const std::string cover = dir.file("cover.png");
    // Draws a single red frame of 64 by 64, so the export gets a real picture to embed.
    ASSERT_OK(media::runFFmpeg(
        "ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover},
        "cover"));
    ASSERT_OK(books.SetBookCover(id, cover));
    ASSERT_OK(books.SetBookDetails(
        id, {.Title = "The Book", .Author = "A. Writer", .Narrator = "Calm", .Year = 2026, .Description = ""}));
    const std::string out = dir.file("out/The Book.m4b");
    // Nothing has been rendered at this point, so the export must refuse the book and leave no
    // file at the destination.
    EXPECT_ERROR(
        exporter.ExportBook(Context::background(), id, {.Format = "m4b", .Preset = media::Preset::podcast}, out),
        "is not rendered yet");
    EXPECT_FALSE(fs::exists(dir.file("out/The Book.m4b")));
    // This combination is turned down while the options are read, before an export begins.
    EXPECT_ERROR(service::parseExportOptions({{"format", "m4b"}, {"preset", "acx"}}), "choose the mp3 format");

    render(id);
    std::vector<int> seen;
    auto report = exporter.ExportBook(Context::background(), id, {.Format = "m4b", .Preset = media::Preset::podcast},
                                      out, [&](int done, int total, const std::string&) {
                                          // Progress may not pass its total. The order of the
                                          // calls is kept in seen, and the sorted check below
                                          // shows that it does not step back.
                                          EXPECT_LE(done, total);
                                          seen.push_back(done);
                                      });
    ASSERT_OK(report);
    EXPECT_TRUE(report->Pass);
    EXPECT_TRUE(report->Written);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Read after the rendering, since the durations used below exist only from then on.
    auto chapters = book(id).Chapters.value();
    auto j = json::parse(ffprobeJSON(out), nullptr, false);
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["chapters"].size(), 2u);
    // Adds up the durations so far, so each chapter must begin where the one before it ended,
    // within 0.05 s. A gap or a shift in the chapter marks would show from the second chapter on.
    double start = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = j["chapters"][i];
        EXPECT_EQ(c["tags"]["title"], chapters[i].Title);
        const double s = std::stod(c["start_time"].get<std::string>()), e = std::stod(c["end_time"].get<std::string>());
        EXPECT_NEAR(s, start, 0.05);
        EXPECT_NEAR(e - s, *chapters[i].Duration, 0.05) << chapters[i].Title;
        start += *chapters[i].Duration;
        // Podcast loudness, measured on each chapter of the AAC by ebur128.
        auto meter = media::testaudio::meter(out, "ebur128=framelog=verbose", s, e - s);
        // Only the stretch from s to e is metered, so a quiet chapter cannot be evened out by a
        // loud one. If no figure is found the fallback of 0 is far from -16 and the check fails.
        EXPECT_NEAR(media::testaudio::lastNumber(meter, "I:").value_or(0), -16, 0.5) << chapters[i].Title;
        EXPECT_NEAR(report->Chapters[i].Levels.integrated, -16, 0.5);
    }
    bool picture = false;
    // An embedded cover appears among the streams as video, and the attached_pic flag tells it
    // from real video.
    for (const auto& s : j["streams"])
        if (s["codec_type"] == "video") picture = s["disposition"]["attached_pic"] == 1;
    EXPECT_TRUE(picture);
    const auto& tags = j["format"]["tags"];
    EXPECT_EQ(tags["title"], "The Book");
    // The author goes into the artist tag and the narrator into composer, where players look for
    // them.
    EXPECT_EQ(tags["artist"], "A. Writer");
    EXPECT_EQ(tags["composer"], "Calm");
    EXPECT_EQ(tags["genre"], "Audiobook");
    EXPECT_EQ(tags["date"], "2026");
    EXPECT_NE(tags["comment"].get<std::string>().find("generated"), std::string::npos);

    const std::string folder = dir.file("out/chapters");
    // For mp3 the destination is a folder that receives one file per chapter, not a single file as
    // with m4b.
    auto acx = exporter.ExportBook(Context::background(), id, {.Format = "mp3", .Preset = media::Preset::acx}, folder);
    ASSERT_OK(acx);
    EXPECT_TRUE(acx->Pass) << json(*acx).dump();
    // Directory order is not fixed, so the names are collected in a set. Comparing the whole set
    // also rules out leftover files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"01 - Alpha the start.mp3", "02 - Beta end.mp3"}));
    for (const auto& n : names) {
        // The limits are measured on the written files themselves and do not rely on the export's
        // own report.
        auto a = media::testaudio::astats(folder + "/" + n);
        EXPECT_GE(a.rms, -23) << n;
        EXPECT_LE(a.rms, -18) << n;
        EXPECT_LE(a.peak, -3) << n;
        EXPECT_LE(a.noiseFloor, -60) << n;
    }
    // GetBookReport answers with the last export's figures.
    auto kept = exporter.GetBookReport(Context::background(), id);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->Preset, "acx");
    ASSERT_EQ(kept->Chapters.size(), 2u);
    EXPECT_NEAR(kept->Chapters[0].Levels.rms, acx->Chapters[0].Levels.rms, 1e-9);
}

// The number is padded to two digits, or to as many as the chapter count needs: 1 of 9 gives 01,
// and 7 of 120 gives 007. Characters unfit for file names and leading dots go, and a title with
// nothing left falls back to its number, so \"...\" as chapter 4 becomes \"Chapter 4\".
TEST(BookExportNames, ChapterFileNamesAreSafeEverywhere) {
    struct Case {
        std::size_t number, count;
        std::string title, want;
    } cases[] = {
        {1, 9, "Chapter One", "01 - Chapter One.mp3"},
        {7, 120, "Part 2: The \"Return\"?", "007 - Part 2 The Return.mp3"},
        {3, 10, "../../etc/passwd", "03 - etc passwd.mp3"},
        {4, 10, "...", "04 - Chapter 4.mp3"},
        {5, 10, "tab\there\nline", "05 - tab here line.mp3"},
        {6, 10, std::string(200, 'a') + "é", "06 - " + std::string(120, 'a') + ".mp3"},
        {8, 10, std::string(119, 'b') + "é", "08 - " + std::string(119, 'b') + ".mp3"},
    };
    // The last two rows test the cut at 120 bytes. The é takes two bytes in UTF-8, so after 119
    // letters it would end at byte 121; it is dropped whole, since half of it would leave an
    // invalid name.
    for (const auto& c : cases) EXPECT_EQ(service::chapterFileName(c.number, c.count, c.title, "mp3"), c.want);
}

}  // namespace
}  // namespace orvane::jobs::test
