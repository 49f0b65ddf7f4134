/*
 * Stores books with their chapters and turns query rows back into records. Reads combine a shared
 * column list with a scan function that picks columns by index, so a change to one needs the same
 * change in the other. Writes of one statement go through exec, which adds context to the error.
 * Creating, splitting and merging touch several rows and therefore run in a transaction. Chapter
 * reads also join the jobs table, so a chapter arrives with the state of the job it currently
 * points to.
 */
#include "repository/book_repository.h"

#include <fmt/format.h>

#include "repository/rows.h"

namespace orvane::repository {

namespace {

// An absent number is bound as SQL NULL, which scanBook later reads back as an empty optional.
db::Arg optionalArg(const std::optional<long long>& v) { return v ? db::Arg(*v) : db::Arg(nullptr); }

// The text already contains the FROM clause, so a query adds just WHERE and ORDER BY after it.
// Counting chapters in a subquery keeps one row per book and gives 0 for a book without chapters.
constexpr const char* kBookColumns =
    "b.id, b.project_id, b.title, b.author, b.narrator, b.year, b.description, b.language, b.voice, b.cover_path, "
    "(SELECT COUNT(*) FROM book_chapters c WHERE c.book_id = b.id) FROM books b";

// The indexes follow the order of kBookColumns, with the chapter count last at 10. The first
// column that can't be read ends the scan with its error.
Result<BookRecord> scanBook(const db::Row& r) {
    BookRecord b;
    b.ID = TRY(r.text(0));
    b.ProjectID = TRY(r.text(1));
    b.Title = TRY(r.text(2));
    b.Author = TRY(r.text(3));
    b.Narrator = TRY(r.text(4));
    b.Year = optionalInt(TRY(r.nullInt64(5)));
    b.Description = TRY(r.text(6));
    b.Language = TRY(r.text(7));
    b.Voice = optionalText(TRY(r.nullText(8)));
    b.CoverPath = optionalText(TRY(r.nullText(9)));
    b.ChapterCount = TRY(r.int64(10));
    return b;
}

// The LEFT JOIN keeps chapters that have no job or whose job row is gone; their three job columns
// are then NULL. Two error columns are selected: index 12 is the chapter's own, index 15 the
// job's.
constexpr const char* kChapterColumns =
    "c.id, c.book_id, c.position, c.title, c.text, c.skip, c.voice, c.rendered_key, c.job_id, c.generated_id, "
    "c.rendered_path, c.duration, c.error, j.status, j.progress, j.error FROM book_chapters c "
    "LEFT JOIN jobs j ON j.id = c.job_id";

Result<BookChapterRecord> scanChapter(const db::Row& r) {
    BookChapterRecord c;
    c.ID = TRY(r.text(0));
    c.BookID = TRY(r.text(1));
    c.Position = TRY(r.int64(2));
    c.Title = TRY(r.text(3));
    c.Text = TRY(r.text(4));
    // The flag is stored as a number, and a nonzero value means skip.
    c.Skip = TRY(r.int64(5)) != 0;
    c.Voice = optionalText(TRY(r.nullText(6)));
    c.RenderedKey = optionalText(TRY(r.nullText(7)));
    c.JobID = optionalText(TRY(r.nullText(8)));
    c.GeneratedID = optionalText(TRY(r.nullText(9)));
    c.RenderedPath = optionalText(TRY(r.nullText(10)));
    c.Duration = optionalReal(TRY(r.nullReal(11)));
    c.Error = optionalText(TRY(r.nullText(12)));
    c.JobStatus = optionalText(TRY(r.nullText(13)));
    c.JobProgress = optionalInt(TRY(r.nullInt64(14)));
    c.JobError = optionalText(TRY(r.nullText(15)));
    return c;
}

// Rendering and job columns are not in the insert, so values for them in the record are ignored
// and a new chapter starts without a rendering. It works on the caller's connection and so belongs
// to the caller's transaction.
Status insertChapter(db::Conn& c, const BookChapterRecord& ch) {
    TRY(c.exec(
        "INSERT INTO book_chapters (id, book_id, position, title, text, skip, voice) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {ch.ID, ch.BookID, ch.Position, ch.Title, ch.Text, ch.Skip, ch.Voice}));
    return {};
}

// Chapters live in their own table, so changing them leaves the book's row as it was; this moves
// its timestamp within the same transaction.
Status touchBook(db::Conn& c, const std::string& bookID) {
    TRY(c.exec("UPDATE books SET updated_at = CURRENT_TIMESTAMP WHERE id = ?", {bookID}));
    return {};
}

}  // namespace

// The affected row count is dropped, so an update or delete with an unknown id succeeds without
// changing anything.
Status BookRepository::exec(std::string_view sql, const db::Args& args, std::string_view what) {
    if (auto r = db_.exec(sql, args); !r) return failWrap(r.error(), what);
    return {};
}

// The book's row goes in before the chapters that refer to it. Each chapter is stored with the
// BookID and Position it carries, so the caller must set both beforehand.
Status BookRepository::CreateBook(const BookRecord& book, const std::vector<BookChapterRecord>& chapters) {
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        TRY(
            c.exec("INSERT INTO books (id, project_id, title, author, narrator, year, description, language, voice, "
                   "cover_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {book.ID, book.ProjectID, book.Title, book.Author, book.Narrator, optionalArg(book.Year),
                    book.Description, book.Language, book.Voice, book.CoverPath}));
        for (const auto& ch : chapters) TRY(insertChapter(c, ch));
        return {};
    });
    if (!s) return failWrap(s.error(), "insert book");
    return {};
}

Result<std::vector<BookRecord>> BookRepository::ListByProject(const std::string& projectID) {
    // Books with the same created_at are ordered by rowid, so the later insert comes first.
    return scanRows(db_.query(fmt::format("SELECT {} WHERE b.project_id = ? ORDER BY b.created_at DESC, b.rowid DESC",
                                          kBookColumns),
                              {projectID}),
                    scanBook, "list books");
}

Result<BookRecord> BookRepository::GetBook(const std::string& id) {
    auto row = db_.queryRow(fmt::format("SELECT {} WHERE b.id = ?", kBookColumns), {id});
    if (!row) return fail(row.error());
    return scanBook(*row);
}

Result<std::vector<BookChapterRecord>> BookRepository::ListChapters(const std::string& bookID) {
    return scanRows(
        db_.query(fmt::format("SELECT {} WHERE c.book_id = ? ORDER BY c.position, c.rowid", kChapterColumns), {bookID}),
        scanChapter, "list book chapters");
}

Result<BookChapterRecord> BookRepository::GetChapter(const std::string& chapterID) {
    auto row = db_.queryRow(fmt::format("SELECT {} WHERE c.id = ?", kChapterColumns), {chapterID});
    if (!row) return fail(row.error());
    return scanChapter(*row);
}

// Only the books row is named here; removal of its chapters is left to the database schema.
Status BookRepository::DeleteBook(const std::string& id) {
    return exec("DELETE FROM books WHERE id = ?", {id}, "delete book");
}

Status BookRepository::SetDetails(const std::string& bookID, const BookDetails& d) {
    return exec(
        "UPDATE books SET title = ?, author = ?, narrator = ?, year = ?, description = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {d.Title, d.Author, d.Narrator, optionalArg(d.Year), d.Description, bookID}, "set book details");
}

Status BookRepository::SetVoice(const std::string& bookID, const std::optional<std::string>& voice) {
    return exec("UPDATE books SET voice = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {voice, bookID},
                "set book voice");
}

// Unlike SetVoice, this leaves the book's updated_at alone, as do the other single-chapter updates
// below.
Status BookRepository::SetChapterVoice(const std::string& chapterID, const std::optional<std::string>& voice) {
    return exec("UPDATE book_chapters SET voice = ? WHERE id = ?", {voice, chapterID}, "set chapter voice");
}

Status BookRepository::SetCover(const std::string& bookID, const std::string& path) {
    return exec("UPDATE books SET cover_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {path, bookID},
                "set book cover");
}

// The rendering columns are not touched, so the stored key still belongs to the text that was
// rendered before the edit.
Status BookRepository::UpdateChapter(const std::string& chapterID, const std::string& title, const std::string& text,
                                     bool skip) {
    return exec("UPDATE book_chapters SET title = ?, text = ?, skip = ? WHERE id = ?", {title, text, skip, chapterID},
                "update chapter");
}

// With chapters at 0, 1, 2, 3 and a split of the one at 1, those at 2 and 3 move to 3 and 4 and
// the tail takes 2. The position comes from the caller's record, which must therefore still match
// the table.
Status BookRepository::SplitChapter(const BookChapterRecord& chapter, const std::string& head,
                                    const BookChapterRecord& tail) {
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        // This has to come before the insert: a tail already stored at position + 1 would match
        // the condition and be moved along with the others.
        TRY(c.exec("UPDATE book_chapters SET position = position + 1 WHERE book_id = ? AND position > ?",
                   {chapter.BookID, chapter.Position}));
        TRY(c.exec("UPDATE book_chapters SET text = ? WHERE id = ?", {head, chapter.ID}));
        // The copy's book and position are overwritten, so the caller need not fill them in; ID,
        // title, text, skip and voice are taken from the tail.
        BookChapterRecord t = tail;
        t.BookID = chapter.BookID;
        t.Position = chapter.Position + 1;
        TRY(insertChapter(c, t));
        return touchBook(c, chapter.BookID);
    });
    if (!s) return failWrap(s.error(), "split chapter");
    return {};
}

// With chapters at 0 to 4 and the second at 2, that row is deleted and those at 3 and 4 move to 2
// and 3. Both records must come from the same book, since one supplies the book for the shift and
// the other for the timestamp. The first chapter keeps its title, skip flag and voice.
Status BookRepository::MergeChapters(const BookChapterRecord& first, const BookChapterRecord& second,
                                     const std::string& text) {
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        TRY(c.exec("UPDATE book_chapters SET text = ? WHERE id = ?", {text, first.ID}));
        TRY(c.exec("DELETE FROM book_chapters WHERE id = ?", {second.ID}));
        TRY(c.exec("UPDATE book_chapters SET position = position - 1 WHERE book_id = ? AND position > ?",
                   {second.BookID, second.Position}));
        return touchBook(c, first.BookID);
    });
    if (!s) return failWrap(s.error(), "merge chapters");
    return {};
}

// Clearing the error keeps a failure of an earlier job from showing beside the new one. The
// previous rendering stays on record until SetChapterRendered replaces it.
Status BookRepository::SetChapterJob(const std::string& chapterID, const std::string& jobID) {
    return exec("UPDATE book_chapters SET job_id = ?, error = NULL WHERE id = ?", {jobID, chapterID},
                "set chapter job");
}

// Key, path, duration and generated id change in one statement, so a reader can't see a new key
// with an old path.
Status BookRepository::SetChapterRendered(const std::string& chapterID, const std::string& key, const std::string& path,
                                          double duration, const std::optional<std::string>& generatedID) {
    return exec(
        "UPDATE book_chapters SET rendered_key = ?, rendered_path = ?, duration = ?, generated_id = ?, error = NULL "
        "WHERE id = ?",
        {key, path, duration, generatedID, chapterID}, "set chapter rendering");
}

// An earlier rendering stays in place next to the error.
Status BookRepository::SetChapterError(const std::string& chapterID, const std::string& error) {
    return exec("UPDATE book_chapters SET error = ? WHERE id = ?", {error, chapterID}, "set chapter error");
}

// The match is on the chapter's current job id: once SetChapterJob has stored another, the earlier
// job no longer leads to the chapter.
Result<BookChapterRecord> BookRepository::FindChapterByJob(const std::string& jobID) {
    auto row = db_.queryRow(fmt::format("SELECT {} WHERE c.job_id = ? LIMIT 1", kChapterColumns), {jobID});
    if (!row) return fail(row.error());
    return scanChapter(*row);
}

// EXISTS yields a row holding 0 or 1 in either case, so a missing project comes back as false, not
// as a not_found error.
Result<bool> BookRepository::ProjectExists(const std::string& projectID) {
    auto row = db_.queryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?)", {projectID});
    if (!row) return fail(row.error());
    return TRY(row->int64(0)) != 0;
}

// The second table is asked only when the first has no such id; a different error is returned at
// once and not hidden by the fallback.
Result<std::string> BookRepository::RecordingProject(const std::string& recordingID) {
    auto row = db_.queryRow("SELECT project_id FROM audio_files WHERE id = ?", {recordingID});
    if (!row && row.error().is(Errc::not_found))
        row = db_.queryRow("SELECT project_id FROM generated_audio WHERE id = ?", {recordingID});
    if (!row) return fail(row.error());
    return row->text(0);
}

// The tables are tried in the same order as in RecordingProject, so both methods resolve an id to
// the same recording.
Result<std::string> BookRepository::RecordingPath(const std::string& recordingID) {
    auto row = db_.queryRow("SELECT path FROM audio_files WHERE id = ?", {recordingID});
    if (!row && row.error().is(Errc::not_found))
        row = db_.queryRow("SELECT output_path FROM generated_audio WHERE id = ?", {recordingID});
    if (!row) return fail(row.error());
    return row->text(0);
}

}  // namespace orvane::repository
