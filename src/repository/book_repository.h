#pragma once
// SQL over books and their chapters. Chapter positions are
// kept dense (0, 1, 2, ...) by the split and the merge, each in one transaction.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

struct BookRecord {
    std::string ID;
    std::string ProjectID;
    std::string Title;
    std::string Author;
    std::string Narrator;
    std::optional<long long> Year;
    std::string Description;
    std::string Language;
    std::optional<std::string> Voice;      // JSON text, as the book holds it
    std::optional<std::string> CoverPath;  // absolute
    long long ChapterCount = 0;            // read with the book
};

struct BookChapterRecord {
    std::string ID;
    std::string BookID;
    long long Position = 0;
    std::string Title;
    std::string Text;  // paragraphs separated by a blank line
    bool Skip = false;
    std::optional<std::string> Voice;  // JSON text; none: the book's voice
    // What the latest rendering was made from and what it left.
    std::optional<std::string> RenderedKey;
    std::optional<std::string> JobID;
    std::optional<std::string> GeneratedID;
    std::optional<std::string> RenderedPath;
    std::optional<double> Duration;
    std::optional<std::string> Error;
    // Read with the chapter: its latest job's status, progress and error.
    std::optional<std::string> JobStatus;
    std::optional<long long> JobProgress;
    std::optional<std::string> JobError;
};

// The book's details a user edits.
struct BookDetails {
    std::string Title;
    std::string Author;
    std::string Narrator;
    std::optional<long long> Year;
    std::string Description;
};

class BookRepository {
public:
    explicit BookRepository(db::Database& db) : db_(db) {}

    // The book and its chapters (positions as given) in one transaction.
    Status CreateBook(const BookRecord& book, const std::vector<BookChapterRecord>& chapters);
    // Newest first, with their chapter counts.
    Result<std::vector<BookRecord>> ListByProject(const std::string& projectID);
    // errors::notFound() when there is no such book.
    Result<BookRecord> GetBook(const std::string& id);
    // By position, with their texts and their jobs' states.
    Result<std::vector<BookChapterRecord>> ListChapters(const std::string& bookID);
    // errors::notFound() when there is no such chapter.
    Result<BookChapterRecord> GetChapter(const std::string& chapterID);
    // Its chapters go with it.
    Status DeleteBook(const std::string& id);

    Status SetDetails(const std::string& bookID, const BookDetails& details);
    // nullopt clears it.
    Status SetVoice(const std::string& bookID, const std::optional<std::string>& voice);
    Status SetChapterVoice(const std::string& chapterID, const std::optional<std::string>& voice);
    Status SetCover(const std::string& bookID, const std::string& path);
    Status UpdateChapter(const std::string& chapterID, const std::string& title, const std::string& text, bool skip);
    // The chapter keeps `head`; `tail` becomes a new chapter right after it, the later ones move
    // one place down. The new chapter has no rendering.
    Status SplitChapter(const BookChapterRecord& chapter, const std::string& head, const BookChapterRecord& tail);
    // `first` takes `text` and `second` goes; the later chapters move one place up. The first
    // chapter's rendering no longer matches its text, and its key says so by staying as it was.
    Status MergeChapters(const BookChapterRecord& first, const BookChapterRecord& second, const std::string& text);

    // Rendering state.
    Status SetChapterJob(const std::string& chapterID, const std::string& jobID);
    Status SetChapterRendered(const std::string& chapterID, const std::string& key, const std::string& path,
                              double duration, const std::optional<std::string>& generatedID);
    Status SetChapterError(const std::string& chapterID, const std::string& error);
    // The chapter a job renders, or errors::notFound().
    Result<BookChapterRecord> FindChapterByJob(const std::string& jobID);

    Result<bool> ProjectExists(const std::string& projectID);
    // The project of a dataset recording, else of a generated one; errors::notFound() for neither.
    Result<std::string> RecordingProject(const std::string& recordingID);
    // The stored path of a dataset recording, else of a generated one.
    Result<std::string> RecordingPath(const std::string& recordingID);

private:
    Status exec(std::string_view sql, const db::Args& args, std::string_view what);
    db::Database& db_;
};

}  // namespace orvane::repository
