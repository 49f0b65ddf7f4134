#pragma once
// Books: a manuscript imported (or text pasted) into chapters, edited chapter by chapter, given a
// narrator and details and a cover; and the project's pronunciation lexicon. Rendering, export
// and the report build on the rows kept here.
//
// A book's files live under <data root>/books/<book id>/ (the cover, the narrator's reference
// recordings copied from the library, and what rendering keeps); deleting the book removes
// that folder.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "books/manuscript.h"
#include "core/error.h"
#include "repository/book_repository.h"
#include "repository/lexicon_repository.h"
#include "repository/settings_repository.h"
#include "service/script_service.h"
#include "service/voice_service.h"

namespace orvane::repository {
// Keys "match", "say", "whole_word", "case_sensitive"; beside the record, where the JSON library
// looks for it.
void to_json(nlohmann::json& j, const LexiconEntryRecord& e);
}  // namespace orvane::repository

namespace orvane::service {

// Characters spoken per second at speed 1, for the estimate shown before rendering.
inline constexpr double kCharactersPerSecond = 15;
// A book's text may not exceed this many bytes in all (about a very long novel, ten times over).
inline constexpr std::size_t kMaxBookText = 64u << 20;

// A voice of the library, as the book needs it to speak: the parameters of its mode and, for a
// clone, its reference recordings (files) and their transcript.
struct LibraryVoice {
    std::string ID;
    std::string Name;
    ::orvane::service::Voice Voice;  // References unused: the files below are what a clone speaks from
    std::vector<std::string> ReferencePaths;
    std::string ReferenceText;
};
using VoiceLookup = std::function<Result<LibraryVoice>(const std::string& id)>;
// The library's voices as a book takes them.
VoiceLookup libraryVoices(VoiceService& voices);

// A book's voice as stored (JSON text): either a library voice taken over, {"voice_id", "name",
// "mode", ..., "reference_files": [names in the book's voice folder], "ref_text"}, or an inline
// voice as scripts take it ({"mode", "speaker"/"instruct"/"audio_ids", "language", "speed"}).
struct BookVoice {
    ::orvane::service::Voice Voice;
    std::optional<std::string> LibraryID;
    std::string Name;
    // Library clones: absolute paths of the copies the book keeps.
    std::vector<std::string> ReferencePaths;
};
// The stored JSON text read back; references resolved against the book's folder.
Result<BookVoice> readBookVoice(const std::string& stored, const std::string& bookDir);

struct BookChapterData {
    std::string ID;
    long long Position = 0;
    std::string Title;
    long long Characters = 0;  // Unicode code points of the text
    double EstimatedSeconds = 0;
    bool Skip = false;
    std::optional<nlohmann::json> Voice;  // the chapter's own voice, as stored
    // "not_rendered", "queued", "rendering", "rendered", "failed", "changed"
    std::string State;
    long long Progress = 0;  // percent while rendering
    std::optional<std::string> Error;
    std::optional<double> Duration;
    std::optional<std::string> AudioURL;  // when rendered
    std::optional<std::string> Text;      // only in GetBookChapter
    // GetBookChapter: where each chunk of the spoken text starts and ends ([start, end) in UTF-16
    // units of Text, as the page indexes a string).
    std::optional<std::vector<std::pair<long long, long long>>> Chunks;
    // GetBookChapter: where the project's lexicon changes the text, in the same units.
    std::optional<std::vector<std::pair<long long, long long>>> LexiconMatches;
    // How many chunks rendering the chapter now would ask the service for (unknown without a voice).
    std::optional<long long> ChunksToRender;
};

struct BookData {
    std::string ID;
    std::string ProjectID;
    std::string Title;
    std::string Author;
    std::string Narrator;
    std::optional<long long> Year;
    std::string Description;
    std::string Language;
    std::optional<nlohmann::json> Voice;
    std::optional<std::string> CoverURL;
    long long ChapterCount = 0;
    long long Characters = 0;
    long long Progress = 0;                                // percent of the characters to speak that are rendered
    std::optional<std::vector<BookChapterData>> Chapters;  // absent in lists
    std::vector<std::string> Warnings;                     // of the import, on creation only
};

// Keys "id", "position", "title", "characters", "estimated_seconds", "skip", "voice", "state",
// "progress", "error", "duration", "audio_url", "chunks_to_render", and "text", "chunks",
// "lexicon_matches" in a chapter fetch.
void to_json(nlohmann::json& j, const BookChapterData& c);
// Keys "id", "project_id", "title", "author", "narrator", "year", "description", "language",
// "voice", "cover_url", "chapter_count", "characters", "progress", "chapters", "warnings".
void to_json(nlohmann::json& j, const BookData& b);

struct ChapterEdit {
    std::optional<std::string> Title;
    std::optional<std::string> Text;
    std::optional<bool> Skip;
};
Result<ChapterEdit> parseChapterEdit(const nlohmann::json& j);
Result<repository::BookDetails> parseBookDetails(const nlohmann::json& j);

// Lexicon entries cross the bridge as {"match", "say", "whole_word", "case_sensitive"}.
Result<std::vector<repository::LexiconEntryRecord>> parseLexicon(const nlohmann::json& j);

class BookService {
public:
    // dataRoot holds the books folder; voices resolves library voices (unset: only inline voices).
    BookService(repository::BookRepository& repo, repository::LexiconRepository& lexicon,
                repository::Settings& settings, std::string dataRoot, VoiceLookup voices = {});

    // A manuscript file on this machine (a dropped path, or the one an open dialog chose).
    Result<BookData> ImportBookFile(const std::string& projectID, const std::string& path);
    // The bytes of a manuscript that has no path here (a file dropped in a browser).
    Result<BookData> ImportBookBytes(const std::string& projectID, const std::string& fileName, std::string_view bytes);
    // Pasted text, read as plain text with its chapter headings.
    Result<BookData> CreateBook(const std::string& projectID, const std::string& title, const std::string& text);
    Result<BookData> GetBook(const std::string& id);
    // Newest first, without chapters.
    Result<std::vector<BookData>> ListBooks(const std::string& projectID);
    // One chapter with its text and its chunks.
    Result<BookChapterData> GetBookChapter(const std::string& chapterID);
    Result<BookChapterData> UpdateBookChapter(const std::string& chapterID, const ChapterEdit& edit);
    // The chapter keeps its paragraphs before atParagraph; the rest become a new chapter after it.
    Result<BookData> SplitBookChapter(const std::string& chapterID, long long atParagraph);
    // The next chapter's text is appended to this one's and the next chapter goes.
    Result<BookData> MergeBookChapters(const std::string& chapterID, const std::string& nextChapterID);
    Status DeleteBook(const std::string& id);
    // voice: {"voice_id": library id} or an inline voice; null clears (a chapter then speaks with
    // the book's voice). With a chapter id, that chapter's own voice.
    Status SetBookVoice(const std::string& bookID, const nlohmann::json& voice,
                        const std::optional<std::string>& chapterID);
    Status SetBookDetails(const std::string& bookID, const repository::BookDetails& details);
    // Copies the image into the book's folder.
    Result<BookData> SetBookCover(const std::string& bookID, const std::string& imagePath);

    Result<std::vector<repository::LexiconEntryRecord>> GetLexicon(const std::string& projectID);
    Status SetLexicon(const std::string& projectID, const std::vector<repository::LexiconEntryRecord>& entries);

    // The folder of a book's files.
    std::string BookDir(const std::string& bookID) const;
    repository::BookRepository& Repo() { return repo_; }

    // The cover's file when fileName is the one its URL names; errors::notFound() otherwise.
    Result<std::string> CoverPath(const std::string& bookID, const std::string& fileName);

    // Called by DeleteBook before the rows go (rendering cancels its jobs there).
    void OnDelete(std::function<void(const std::string& bookID)> hook) { onDelete_ = std::move(hook); }
    // Refines each chapter's data as it is read (rendering knows whether a rendered chapter
    // changed since, and where its audio is served). Set once, before the first call.
    using ChapterHook =
        std::function<void(const repository::BookRecord&, const repository::BookChapterRecord&, BookChapterData&)>;
    void OnChapterData(ChapterHook hook) { chapterHook_ = std::move(hook); }

private:
    Result<BookData> store(const std::string& projectID, books::Manuscript m);
    Result<BookData> dataOf(const repository::BookRecord& b, bool withChapters);
    BookChapterData chapterData(const repository::BookRecord& b, const repository::BookChapterRecord& c);
    Result<std::string> checkVoice(const std::string& projectID, const std::string& bookID,
                                   const nlohmann::json& voice);
    // The "tts_chunk_chars" setting, as the speech handlers read it.
    std::size_t chunkChars();

    repository::BookRepository& repo_;
    repository::LexiconRepository& lexicon_;
    repository::Settings& settings_;
    std::string dataRoot_;
    VoiceLookup voices_;
    std::function<void(const std::string&)> onDelete_;
    ChapterHook chapterHook_;
};

}  // namespace orvane::service
