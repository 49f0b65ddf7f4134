// The book service over a real database file: import, chapter edits, voices, cover, lexicon.

#include "service/book_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/migrated_db.h"
#include "support/testing.h"
#include "support/zip_bytes.h"
#include "system/files.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The PNG signature in front of 32 filler bytes, 40 in all. It passes as a cover by its leading
// bytes alone, so tests that use it rely on the image never being decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\x02');

// Each test gets its own folder, a migrated database file in it and two projects, P1 and P2, since
// a book or lexicon is refused for a project that does not exist. The service is built on
// repositories over that database and asks library() for shared voices; books and covers land
// under the same folder. Members are destroyed in reverse order of declaration, so the service
// goes first and the database last; keep that order when adding one.
class BookServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps tests running in parallel out of each other's files. The
        // remove_all below clears what an aborted run with the same id may have left.
        dir_ = fs::path(::testing::TempDir()) / ("books-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_ = testing::openMigratedDatabase((dir_ / "test.db").string());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null database.
        ASSERT_TRUE(db_);
        for (const char* id : {"P1", "P2"})
            ASSERT_OK(db_->exec("INSERT INTO projects (id, name, path, description) VALUES (?, ?, ?, '')",
                                {id, id, (dir_ / id).string()}));
        books_ = std::make_unique<repository::BookRepository>(*db_);
        lexicon_ = std::make_unique<repository::LexiconRepository>(*db_);
        settings_ = std::make_unique<repository::Settings>(*db_);
        service_ = std::make_unique<BookService>(*books_, *lexicon_, *settings_, dir_.string(),
                                                 [this](const std::string& id) { return library(id); });
    }
    // Runs before the members are destroyed, so the database file is unlinked while still open,
    // which POSIX allows.
    void TearDown() override { fs::remove_all(dir_); }

    // Answers the service's lookups of library voices. It knows only "narrator"; the error for
    // other ids is expected to reach the caller of SetBookVoice unchanged.
    Result<LibraryVoice> library(const std::string& id) {
        if (id != "narrator") return failf("voice not found: {}", id);
        auto ref = (dir_ / "library-ref.wav").string();
        // EXPECT, not ASSERT: the fatal macros return void and do not compile in a function that
        // returns a value. The file is written again on every successful lookup.
        EXPECT_OK(files::writeFileAtomic(ref, "RIFF-ish reference"));
        LibraryVoice v{
            .ID = "narrator", .Name = "Narrator", .Voice = {}, .ReferencePaths = {ref}, .ReferenceText = "hello"};
        v.Voice.Mode = VoiceMode::clone;
        v.Voice.Language = "en";
        return v;
    }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        auto p = (dir_ / name).string();
        EXPECT_OK(files::writeFileAtomic(p, bytes));
        return p;
    }

    // Needs a book that was loaded with its chapters; those from ListBooks have none, and
    // dereferencing them would be undefined.
    std::vector<std::string> chapterTitles(const BookData& b) {
        std::vector<std::string> out;
        for (const auto& c : *b.Chapters) out.push_back(c.Title);
        return out;
    }

    fs::path dir_;
    std::unique_ptr<db::Database> db_;
    std::unique_ptr<repository::BookRepository> books_;
    std::unique_ptr<repository::LexiconRepository> lexicon_;
    std::unique_ptr<repository::Settings> settings_;
    std::unique_ptr<BookService> service_;
};

TEST_F(BookServiceTest, ImportsAnEpubWithItsCoverAndChapters) {
    testing::EpubLayout layout;
    layout.title = "Salt";
    layout.cover = kPng;
    layout.chapters = {{"1.xhtml", "One", "<p>Alpha beta.</p><p>Gamma.</p>"}, {"2.xhtml", "Two", "<p>Delta.</p>"}};
    auto path = writeFile("salt.epub", testing::epubBytes(layout));
    auto book = service_->ImportBookFile("P1", path);
    ASSERT_OK(book);
    EXPECT_EQ(book->Title, "Salt");
    // Author and year are not set in the layout above; they come from the EPUB helper's defaults.
    EXPECT_EQ(book->Author, "Ada Author");
    EXPECT_EQ(book->Year, 2021);
    EXPECT_THAT(chapterTitles(*book), ElementsAre("One", "Two"));
    // 11 + 2 + 6: the blank line that joins two paragraphs counts as two characters.
    EXPECT_EQ((*book->Chapters)[0].Characters, 19);  // "Alpha beta.\n\nGamma."
    EXPECT_EQ((*book->Chapters)[0].State, "not_rendered");
    ASSERT_TRUE(book->CoverURL);
    // CoverPath takes only the file name, which is the last part of the cover's URL.
    auto cover = service_->CoverPath(book->ID, fs::path(*book->CoverURL).filename().string());
    ASSERT_OK(cover);
    EXPECT_EQ(files::readFile(*cover).value(), kPng);
    EXPECT_TRUE(cover->starts_with(service_->BookDir(book->ID)));

    auto listed = service_->ListBooks("P1");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    // A listing leaves the chapters out and gives just their number, so callers that need titles
    // must fetch the book itself.
    EXPECT_FALSE(listed->front().Chapters);
    EXPECT_EQ(listed->front().ChapterCount, 2);

    EXPECT_ERROR(service_->ImportBookFile("nope", path), "project not found: nope");
    EXPECT_ERROR(service_->ImportBookFile("P1", writeFile("x.pdf", "%PDF")), "unsupported manuscript: x.pdf");
    EXPECT_ERROR(service_->ImportBookBytes("P1", "broken.epub", "not a zip"), "import broken.epub: not a zip");
}

TEST_F(BookServiceTest, SplitMergeAndUpdateKeepPositionsDense) {
    // Each "Chapter N" line starts a chapter and becomes its title; it is not part of the
    // chapter's text.
    auto book = service_->CreateBook(
        "P1", "Pasted", "Chapter 1\n\nOne a.\n\nOne b.\n\nOne c.\n\nChapter 2\n\nTwo.\n\nChapter 3\n\nThree.");
    ASSERT_OK(book);
    ASSERT_THAT(chapterTitles(*book), ElementsAre("Chapter 1", "Chapter 2", "Chapter 3"));
    const auto first = (*book->Chapters)[0];

    // The index counts paragraphs from 0 and names the first one to move: 0 and 1 stay, 2 ("One
    // c.") opens the new chapter. The first part keeps its ID, and the chapters behind move up one
    // position.
    auto split = service_->SplitBookChapter(first.ID, 2);
    ASSERT_OK(split);
    EXPECT_THAT(chapterTitles(*split), ElementsAre("Chapter 1", "Chapter 1 (continued)", "Chapter 2", "Chapter 3"));
    for (std::size_t i = 0; i < split->Chapters->size(); ++i) EXPECT_EQ((*split->Chapters)[i].Position, (long long)i);
    EXPECT_EQ(service_->GetBookChapter(first.ID)->Text, "One a.\n\nOne b.");
    const auto tail = (*split->Chapters)[1];
    EXPECT_EQ(service_->GetBookChapter(tail.ID)->Text, "One c.");

    // The first chapter now has two paragraphs, so 1 is the only place to split; 0 or 2 would
    // leave one side empty.
    for (long long at : {0LL, 2LL, -1LL})
        EXPECT_ERROR(service_->SplitBookChapter(first.ID, at), "splits before paragraph 1 to 1");
    // Merging takes a chapter and its direct successor, in that order. One further down is
    // refused, and so is the right pair the wrong way round.
    EXPECT_ERROR(service_->MergeBookChapters(first.ID, (*split->Chapters)[2].ID), "right after it");
    EXPECT_ERROR(service_->MergeBookChapters(tail.ID, first.ID), "right after it");

    // The first chapter survives under its ID and takes over the text, joined by a blank line; the
    // second one's row goes, and "Chapter 3" drops back from position 3 to 2.
    auto merged = service_->MergeBookChapters(first.ID, tail.ID);
    ASSERT_OK(merged);
    EXPECT_THAT(chapterTitles(*merged), ElementsAre("Chapter 1", "Chapter 2", "Chapter 3"));
    EXPECT_EQ((*merged->Chapters)[2].Position, 2);
    EXPECT_EQ(service_->GetBookChapter(first.ID)->Text, "One a.\n\nOne b.\n\nOne c.");
    EXPECT_ERROR(service_->GetBookChapter(tail.ID), "chapter not found");

    ChapterEdit edit{.Title = "  Prologue ", .Text = "New words. More.", .Skip = true};
    auto updated = service_->UpdateBookChapter(first.ID, edit);
    ASSERT_OK(updated);
    EXPECT_EQ(updated->Title, "Prologue");
    EXPECT_TRUE(updated->Skip);
    EXPECT_EQ(updated->Characters, 16);
    // A partial edit keeps what it does not name.
    auto partial =
        service_->UpdateBookChapter(first.ID, ChapterEdit{.Title = std::nullopt, .Text = std::nullopt, .Skip = false});
    ASSERT_OK(partial);
    EXPECT_EQ(partial->Title, "Prologue");
    EXPECT_EQ(*partial->Text, "New words. More.");
    EXPECT_FALSE(partial->Skip);
    // A blank title is an error, unlike an absent one, which leaves the title alone.
    EXPECT_ERROR(service_->UpdateBookChapter(first.ID, ChapterEdit{.Title = " ", .Text = {}, .Skip = {}}),
                 "a chapter needs a title");
}

TEST_F(BookServiceTest, ChunkSpansCoverTheChapterAsThePageCountsIt) {
    ASSERT_OK(db_->exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('tts_chunk_chars', '100')"));
    // The pause tag ends the first chunk at 20 units, although the limit of 100 has room for more,
    // and lies outside its span.
    std::string text = "Ünïcödé words first. [pause 1s] ";
    for (int i = 0; i < 12; ++i) text += "Sentence number " + std::to_string(i) + " is here. ";
    ASSERT_OK(service_->SetLexicon("P1", {{"number", "No.", true, false}}));
    auto book = service_->CreateBook("P1", "Chunks", text);
    ASSERT_OK(book);
    auto ch = service_->GetBookChapter((*book->Chapters)[0].ID);
    ASSERT_OK(ch);
    ASSERT_TRUE(ch->Chunks);
    ASSERT_GE(ch->Chunks->size(), 3u);
    // Offsets are UTF-16 units: "Ünïcödé words first." is 20 of them though it takes 24 bytes.
    EXPECT_EQ(ch->Chunks->front(), (std::pair<long long, long long>{0, 20}));
    // Strictly greater: at least one unit, such as the space between sentences, lies between two
    // spans, and they never overlap.
    for (std::size_t i = 1; i < ch->Chunks->size(); ++i) EXPECT_GT((*ch->Chunks)[i].first, (*ch->Chunks)[i - 1].second);
    // "Sentence number 0": the lexicon's first match, in the same units.
    ASSERT_EQ(ch->LexiconMatches->size(), 12u);
    // The first sentence (20), a space, the tag (10) and a space put "Sentence" at 32; nine more
    // units reach "number" at 41. The span is six long, the length of the matched word and not of
    // its replacement "No.".
    EXPECT_EQ(ch->LexiconMatches->front(), (std::pair<long long, long long>{41, 47}));
}

TEST_F(BookServiceTest, DeleteTakesTheRowsAndTheFolder) {
    testing::EpubLayout layout;
    layout.cover = kPng;
    layout.chapters = {{"1.xhtml", "One", "<p>Alpha.</p>"}};
    auto book = service_->ImportBookBytes("P1", "a.epub", testing::epubBytes(layout));
    ASSERT_OK(book);
    ASSERT_TRUE(fs::exists(service_->BookDir(book->ID)));
    std::string deleted;
    // The callback refers to a local variable, so it must not be called after this test body ends.
    service_->OnDelete([&](const std::string& id) { deleted = id; });
    ASSERT_OK(service_->DeleteBook(book->ID));
    EXPECT_EQ(deleted, book->ID);
    EXPECT_FALSE(fs::exists(service_->BookDir(book->ID)));
    EXPECT_ERROR(service_->GetBook(book->ID), "book not found");
    // Counting the whole table is enough, because this test's database held a single book.
    EXPECT_EQ(db_->queryRow("SELECT COUNT(*) FROM book_chapters")->int64(0).value(), 0);
    EXPECT_ERROR(service_->DeleteBook(book->ID), "book not found");
}

TEST_F(BookServiceTest, VoicesInlineOrFromTheLibrary) {
    auto book = service_->CreateBook("P1", "Voiced", "Some text.\n\nChapter 2\n\nMore text.");
    ASSERT_OK(book);
    const auto chapter = (*book->Chapters)[1].ID;
    // The error column holds a fragment of the message. In the voices, nlohmann reads a list of
    // string-keyed pairs as an object, and {"missing"} as an array with one element.
    struct Case {
        const char* name;
        nlohmann::json voice;
        const char* error;
    } cases[] = {
        {"unknown preset", {{"mode", "custom"}, {"speaker", "Nobody"}}, "unknown preset speaker 'Nobody'"},
        {"design without words", {{"mode", "design"}, {"instruct", " "}}, "needs a description"},
        {"recording of nobody", {{"mode", "clone"}, {"audio_ids", {"missing"}}}, "recording not found: missing"},
        {"library voice unknown", {{"voice_id", "ghost"}}, "voice not found: ghost"},
        {"speed out of range", {{"mode", "design"}, {"instruct", "warm"}, {"speed", 3}}, "speed"},
        {"not an object", "Vivian", "a voice is an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ERROR(service_->SetBookVoice(book->ID, c.voice, std::nullopt), c.error);
    }

    // Without a chapter ID the voice becomes the book's narrator; with one, as in the next call,
    // it applies to that chapter only. "Some text." has 10 characters, so its estimate below is
    // divided by the speed of 1.25.
    ASSERT_OK(service_->SetBookVoice(book->ID, {{"mode", "design"}, {"instruct", "a warm low voice"}, {"speed", 1.25}},
                                     std::nullopt));
    ASSERT_OK(service_->SetBookVoice(book->ID, {{"voice_id", "narrator"}}, chapter));
    auto got = service_->GetBook(book->ID);
    ASSERT_OK(got);
    EXPECT_EQ((*got->Voice)["instruct"], "a warm low voice");
    // The estimate follows the narrator's speed.
    EXPECT_NEAR((*got->Chapters)[0].EstimatedSeconds, 10.0 / (kCharactersPerSecond * 1.25), 1e-9);
    const auto& own = (*got->Chapters)[1].Voice;
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["voice_id"], "narrator");
    // Only the voice_id was sent; the mode was filled in from the library's answer.
    EXPECT_EQ((*own)["mode"], "clone");

    // The book keeps its own copy of the library voice's reference, so it speaks without it.
    auto stored = books_->GetChapter(chapter).value().Voice.value();
    // With the library's file gone, the read below can succeed only from the copy in the book's
    // folder.
    fs::remove(dir_ / "library-ref.wav");
    auto bv = readBookVoice(stored, service_->BookDir(book->ID));
    ASSERT_OK(bv);
    ASSERT_EQ(bv->ReferencePaths.size(), 1u);
    EXPECT_EQ(files::readFile(bv->ReferencePaths[0]).value(), "RIFF-ish reference");
    EXPECT_EQ(bv->Voice.ReferenceText, "hello");

    // A restored row naming a file outside the book's folder is not read.
    EXPECT_ERROR(
        readBookVoice(R"({"mode":"clone","reference_files":["../../etc/passwd"]})", service_->BookDir(book->ID)),
        "not a file of the book");

    // A null voice removes the chapter's own one.
    ASSERT_OK(service_->SetBookVoice(book->ID, nullptr, chapter));
    EXPECT_FALSE((*service_->GetBook(book->ID)->Chapters)[1].Voice);
    auto other = service_->CreateBook("P2", "Other", "Text.");
    ASSERT_OK(other);
    EXPECT_ERROR(service_->SetBookVoice(other->ID, {{"mode", "design"}, {"instruct", "x"}}, chapter),
                 "belongs to another book");
}

TEST_F(BookServiceTest, DetailsAndCover) {
    auto book = service_->CreateBook("P1", "Plain", "Text.");
    ASSERT_OK(book);
    auto details = parseBookDetails({{"title", "Better"}, {"author", "A"}, {"narrator", "N"}, {"year", 1999}});
    ASSERT_OK(details);
    ASSERT_OK(service_->SetBookDetails(book->ID, *details));
    auto got = service_->GetBook(book->ID);
    EXPECT_EQ(got->Title, "Better");
    EXPECT_EQ(got->Narrator, "N");
    EXPECT_EQ(got->Year, 1999);
    EXPECT_ERROR(parseBookDetails({{"title", ""}}), "a book needs a title");
    // A year given as a string is refused, not converted.
    EXPECT_ERROR(parseBookDetails({{"title", "x"}, {"year", "1999"}}), "\"year\" must be a whole number");

    // The content decides, not the extension: a .png name does not help plain text.
    EXPECT_ERROR(service_->SetBookCover(book->ID, writeFile("fake.png", "not an image")), "not a JPEG, PNG");
    auto first = service_->SetBookCover(book->ID, writeFile("c1.png", kPng));
    ASSERT_OK(first);
    auto second = service_->SetBookCover(book->ID, writeFile("c2.jpg", "\xFF\xD8\xFF\xE0 jpeg"));
    ASSERT_OK(second);
    EXPECT_NE(first->CoverURL, second->CoverURL);
    EXPECT_TRUE(second->CoverURL->ends_with(".jpg"));
    // The old cover goes; only the current one is served.
    std::size_t covers = 0;
    // Adds 1 for each file whose name begins with "cover", so a leftover from the first upload
    // would make it 2.
    for (const auto& e : fs::directory_iterator(service_->BookDir(book->ID)))
        covers += e.path().filename().string().starts_with("cover");
    EXPECT_EQ(covers, 1u);
    EXPECT_ERROR(service_->CoverPath(book->ID, fs::path(*first->CoverURL).filename().string()), "no such cover");
}

TEST_F(BookServiceTest, LexiconRoundTripsAndIsChecked) {
    // The first entry leaves both flags out to pin their defaults, whole word on and case
    // sensitive off; the second sets each to the opposite.
    auto entries = parseLexicon(R"([{"match": "Nguyen", "say": "Win"},
                                    {"match": "St.", "say": "Saint", "whole_word": false, "case_sensitive": true}])"_json);
    ASSERT_OK(entries);
    ASSERT_OK(service_->SetLexicon("P1", *entries));
    auto got = service_->GetLexicon("P1");
    ASSERT_OK(got);
    EXPECT_EQ(*got, *entries);
    EXPECT_TRUE((*got)[0].WholeWord);
    EXPECT_FALSE((*got)[0].CaseSensitive);
    EXPECT_TRUE(service_->GetLexicon("P2")->empty());
    // SetLexicon replaces the whole list, so an empty one clears it.
    ASSERT_OK(service_->SetLexicon("P1", {}));
    EXPECT_TRUE(service_->GetLexicon("P1")->empty());

    EXPECT_ERROR(parseLexicon(R"([{"match": " ", "say": "x"}])"_json), "lexicon entry 1: \"match\" must not be blank");
    // Entries are numbered from 1 in messages. The first has no "say", yet the error is about the
    // second.
    EXPECT_ERROR(parseLexicon(R"([{"match": "a"}, {"match": "b", "whole_word": "yes"}])"_json),
                 "lexicon entry 2: \"whole_word\" must be true or false");
    EXPECT_ERROR(parseLexicon(R"({"match": "a"})"_json), "a lexicon is a list");
    EXPECT_ERROR(service_->SetLexicon("nope", *entries), "project not found: nope");
}

}  // namespace
}  // namespace orvane::service
