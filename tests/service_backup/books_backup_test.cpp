// Books in project backups: their rows, the lexicon and their own files go and come back; a
// crafted dump with book rows that do not belong is refused like any other.

#include <gtest/gtest.h>

#include <filesystem>

#include "repository/book_repository.h"
#include "service/backup_service.h"
#include "service_backup/rows_text.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

namespace fs = std::filesystem;
using orvane::testing::readFile;
using orvane::testing::writeFile;

// Two databases stand for the two ends of a move: src is exported from and dst is imported into.
// Each side also has its own workspace root and books folder, so a path carried over unchanged
// from the source differs from what the tests expect on the other side.
class BookBackup : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpEnv has already pointed TMPDIR at this folder when SetUp runs, so it has to exist
        // before code that honours TMPDIR asks for scratch space.
        fs::create_directories(tmp.file("tmp"));
        src = testing::openMigratedDatabase(tmp.file("src.db"));
        dst = testing::openMigratedDatabase(tmp.file("dst.db"));
        ASSERT_TRUE(src && dst);
        // Only the destination workspace is made here. dstBooks is left missing on purpose of the
        // refusal test, which takes its mere existence as a sign that a refused import wrote
        // something.
        fs::create_directories(dstRoot);
    }
    // A failing statement ends only this helper, as ASSERT macros return from the function they
    // stand in. The calling test records the failure and runs on.
    void sql(db::Database& db, const std::string& s, const db::Args& args = {}) { ASSERT_OK(db.exec(s, args)); }

    // tmp has to stay the first member: tmpEnv and the paths below are built from it in
    // declaration order. Destruction runs the other way, so the databases go before the folder
    // that holds their files.
    testing::TempDir tmp;
    testing::ScopedEnv tmpEnv{"TMPDIR", tmp.file("tmp").c_str()};
    std::string srcRoot = tmp.file("a/ws"), dstRoot = tmp.file("b/ws");
    std::string srcBooks = tmp.file("a/books"), dstBooks = tmp.file("b/books");
    std::unique_ptr<db::Database> src, dst;
};

TEST_F(BookBackup, BooksChaptersLexiconAndTheirFilesSurviveTheRoundTrip) {
    const std::string folder = srcRoot + "/P1";
    fs::create_directories(folder + "/generated/qwen");
    writeFile(folder + "/generated/qwen/G1.wav", "RIFF-chapter");
    fs::create_directories(srcBooks + "/B1/voice");
    fs::create_directories(srcBooks + "/B1/chunks");
    writeFile(srcBooks + "/B1/cover.png", "PNG-cover");
    writeFile(srcBooks + "/B1/voice/ab-0.wav", "RIFF-reference");
    // The chunk exists only to be left out: the import is later expected to bring B1 back without
    // a chunks folder.
    writeFile(srcBooks + "/B1/chunks/0123.wav", "RIFF-chunk");
    sql(*src, "INSERT INTO projects (id, name, path, description) VALUES ('P1', 'Books', ?, '')", {folder});
    sql(*src,
        "INSERT INTO generated_audio (id, project_id, job_id, title, text_prompt, output_path, generation_type) "
        "VALUES ('G1', 'P1', 'J1', 'The Book — One', 'x', ?, 'qwen')",
        {folder + "/generated/qwen/G1.wav"});
    sql(*src,
        "INSERT INTO jobs (id, project_id, job_type, status, payload) VALUES ('J1', 'P1', 'qwen_generate', "
        "'completed', '{}')");
    // The reference is stored as the bare name ab-0.wav, looked for under B1/voice, so this text
    // can be compared unchanged after the move. The semicolon and the quote in ref_text check that
    // the dump keeps such characters inside a value instead of ending a statement or string there.
    const std::string voice =
        R"({"mode":"clone","voice_id":"V1","name":"Ann","audio_ids":[],"reference_files":["ab-0.wav"],"ref_text":"Hi; it's me"})";
    sql(*src,
        "INSERT INTO books (id, project_id, title, author, narrator, year, description, language, voice, cover_path) "
        "VALUES ('B1', 'P1', 'It''s a book; really', 'A. Writer', 'Ann', 2026, 'd', 'en', ?, ?)",
        {voice, srcBooks + "/B1/cover.png"});
    // The two chapters fill opposite columns. C1 has a rendering and no voice or error; C2 has its
    // own voice, an error and no rendering. Between them NULL and real values are both checked in
    // the voice, rendering and error columns.
    sql(*src,
        "INSERT INTO book_chapters (id, book_id, position, title, text, skip, voice, rendered_key, job_id, "
        "generated_id, rendered_path, duration, error) VALUES "
        "('C1', 'B1', 0, 'One', 'First; words.', 0, NULL, 'k1 k2', 'J1', 'G1', ?, 2.5, NULL), "
        "('C2', 'B1', 1, 'Two', 'Second.', 1, '{\"mode\":\"design\",\"instruct\":\"calm\"}', NULL, NULL, NULL, "
        "NULL, NULL, 'no voice')",
        {folder + "/generated/qwen/G1.wav"});
    // The two entries set whole_word and case_sensitive the opposite way round, so swapping the
    // two columns on the way would show.
    sql(*src,
        "INSERT INTO lexicon_entries (project_id, position, match, say, whole_word, case_sensitive) VALUES "
        "('P1', 0, 'Nguyen', 'Win', 1, 0), ('P1', 1, 'St.', 'Saint', 0, 1)");

    const std::string zip = tmp.file("p1.zip");
    // The export and the import use separate services over separate databases and books folders,
    // so what dst holds afterwards can only have come through the zip.
    ASSERT_OK(BackupService(*src, srcBooks).ExportProject(folder, "P1", zip));
    EXPECT_FALSE(fs::exists(folder + "/.books")) << "the staged copies go once the archive is written";
    ASSERT_OK(BackupService(*dst, dstBooks).ImportProject(zip, dstRoot));

    const std::string target = dstRoot + "/P1";
    // The cover path must be rebased on the receiving books folder: a/books/B1/cover.png was
    // exported and b/books/B1/cover.png is expected. The voice text, which holds no folder, must
    // come back byte for byte.
    EXPECT_EQ(rowsText(*dst,
                       "SELECT id, project_id, title, author, narrator, year, description, language, voice, "
                       "cover_path FROM books"),
              "B1|P1|It's a book; really|A. Writer|Ann|2026|d|en|" + voice + "|" + dstBooks + "/B1/cover.png|\n");
    // The chapter keeps its rendering in the new folder, never its job.
    EXPECT_EQ(
        rowsText(*dst, "SELECT * FROM book_chapters ORDER BY position"),
        "C1|B1|0|One|First; words.|0|NULL|k1 k2|NULL|G1|" + target +
            "/generated/qwen/G1.wav|2.5|NULL|\n"
            "C2|B1|1|Two|Second.|1|{\"mode\":\"design\",\"instruct\":\"calm\"}|NULL|NULL|NULL|NULL|NULL|no voice|\n");
    EXPECT_EQ(rowsText(*dst, "SELECT * FROM lexicon_entries ORDER BY position"),
              "P1|0|Nguyen|Win|1|0|\nP1|1|St.|Saint|0|1|\n");
    EXPECT_EQ(readFile(dstBooks + "/B1/cover.png"), "PNG-cover");
    EXPECT_EQ(readFile(dstBooks + "/B1/voice/ab-0.wav"), "RIFF-reference");
    EXPECT_EQ(readFile(target + "/generated/qwen/G1.wav"), "RIFF-chapter");
    EXPECT_FALSE(fs::exists(dstBooks + "/B1/chunks")) << "the chunk store is made again, not carried";
    EXPECT_FALSE(fs::exists(target + "/.books"));

    // Equal text is not enough: the application's own repository must also be able to read the
    // restored rows, with the duration as a number and the NULL job as an empty optional.
    repository::BookRepository books(*dst);
    auto book = books.GetBook("B1");
    ASSERT_OK(book);
    EXPECT_EQ(book->ChapterCount, 2);
    auto chapters = books.ListChapters("B1");
    ASSERT_OK(chapters);
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(chapters->size(), 2u);
    EXPECT_EQ((*chapters)[0].Duration, 2.5);
    EXPECT_FALSE((*chapters)[0].JobID);
}

// Book rows that do not belong to the archive's project, or name what lies outside it, leave
// the database, the workspace and the books folder as they were.
TEST_F(BookBackup, BookRowsThatDoNotBelongAreRefused) {
    // The start shared by the cases: one project and one book that belong together. Each case adds
    // a single statement that does not fit, so the expected error can be traced to that statement.
    const std::string head =
        "INSERT INTO projects (id,name,path,description) VALUES ('P1','x','/old/ws/P1','');\n"
        "INSERT INTO books (id,project_id,title) VALUES ('B1','P1','t');\n";
    // The column list is left open so that a case can append a column of its own. Adding
    // \",job_id) VALUES (...,'J1')\", for example, gives a sixth column and its value.
    const std::string chapter = "INSERT INTO book_chapters (id,book_id,position,title,text";
    struct Case {
        std::string dump, error;
    } cases[] = {
        {head + "INSERT INTO books (id,project_id,title) VALUES ('B2','P9','t');\n", "does not belong to project P1"},
        {head + chapter + ") VALUES ('C1','B9','0','t','x');\n", "names no books row of this backup"},
        {head + chapter + ",job_id) VALUES ('C1','B1','0','t','x','J1');\n", "a book_chapters row with a job_id"},
        {head + chapter + ",rendered_path) VALUES ('C1','B1','0','t','x','/etc/passwd');\n",
         "file path outside the project folder: /etc/passwd"},
        {head + chapter +
             ",voice) VALUES ('C1','B1','0','t','x','{\"mode\":\"clone\",\"reference_files\":[\"../../x\"]}');\n",
         "unreadable book row in backup"},
        {head + chapter + ",skip) VALUES ('C1','B1','0','t','x','often');\n", "unreadable book row in backup"},
        {head + "INSERT INTO lexicon_entries (project_id,position,match,say) VALUES ('P2','0','a','b');\n",
         "does not belong to project P1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump);
        const std::string folder = tmp.file("craft/P1");
        // Each case starts from an empty folder, so no file of the previous archive gets into the
        // next one.
        fs::remove_all(tmp.file("craft"));
        fs::create_directories(folder + "/.books/B1");
        // A file for B1 is in the archive so that an import which copied files before checking the
        // rows would leave the books folder behind and fail the last check.
        writeFile(folder + "/.books/B1/cover.png", "PNG");
        // The id and path agree with the projects row in head, so the metadata gives no other
        // ground for refusal.
        writeFile(folder + "/project.json", encodeProjectMeta({"P1", "x", "/old/ws/P1"}));
        writeFile(folder + "/backup.sql", c.dump);
        const std::string zip = tmp.file("craft.zip");
        ASSERT_OK(zipFolder(folder, zip));
        // The cases share one dst, so the checks after each refusal also guard the starting state
        // of the next.
        EXPECT_ERROR(BackupService(*dst, dstBooks).ImportProject(zip, dstRoot), c.error);
        // An empty text means that neither table has a row. A query that failed would not pass for
        // this, because rowsText then returns a message.
        EXPECT_EQ(rowsText(*dst, "SELECT id FROM projects UNION ALL SELECT id FROM books"), "");
        EXPECT_FALSE(fs::exists(dstRoot + "/P1"));
        EXPECT_FALSE(fs::exists(dstBooks));
    }
}

}  // namespace
}  // namespace orvane::service
