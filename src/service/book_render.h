#pragma once
// Rendering a book: one generation job per chapter, in reading order, each speaking the chapter's
// text after the project's lexicon with the chapter's voice (else the book's). The chunks it is
// spoken in stay in the book's chunk store (jobs/handlers/book_chunks.h), so rendering again asks
// only for chunks that changed. A chapter's rendering is kept as the list of its chunk keys; what
// GetBook says of a chapter (changed since rendering, chunks to speak again) compares that list
// with the keys the chapter has now.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_scratch.h"
#include "repository/book_render_repository.h"
#include "repository/book_repository.h"
#include "repository/job_repository.h"
#include "repository/lexicon_repository.h"
#include "repository/settings_repository.h"
#include "service/book_service.h"
#include "service/queue.h"
#include "system/workspace.h"

namespace orvane::service {

// What a chapter's job is asked to speak, and the keys of its chunks.
struct ChapterJob {
    std::string Type;  // the job type of the voice's mode
    nlohmann::json Payload;
    std::vector<std::string> Keys;
};

// The keys of a spoken text's chunks, in order: each one's text and style with what else shapes
// its audio (voice), keyed as the rendering keys them.
std::vector<std::string> bookChunkKeys(const jobs::handlers::ChunkVoice& voice, std::string_view spokenText,
                                       std::size_t chunkChars);
// How many of keys a rendering made of rendered (space-separated keys) lacks.
long long keysToRender(const std::vector<std::string>& keys, const std::optional<std::string>& rendered);

class BookRenderService {
public:
    BookRenderService(BookService& books, repository::BookRepository& repo, repository::LexiconRepository& lexicon,
                      repository::Settings& settings, repository::Job& jobs, repository::BookRenderRepository& takes,
                      Queue& queue, const Workspace& workspace, jobs::JobEventFanout& jobEvents);
    ~BookRenderService();
    BookRenderService(const BookRenderService&) = delete;
    BookRenderService& operator=(const BookRenderService&) = delete;

    // Queues a job for each chosen chapter (all when none are named) in reading order and
    // returns their ids. Chapters marked skip and chapters queued or rendering already are left
    // out. Errors: no such book, a named chapter of another book, a chapter without a voice.
    Result<std::vector<std::string>> RenderBook(const std::string& bookID, const std::vector<std::string>& chapterIDs);

    // The job that would render the chapter now.
    Result<ChapterJob> chapterJob(const repository::BookRecord& book, const repository::BookChapterRecord& chapter);

    // A finished job of a chapter records the chapter's rendering.
    void OnJobEvent(const nlohmann::json& event);

private:
    // Fills in what rendering knows of a chapter read by the book service.
    void refine(const repository::BookRecord& book, const repository::BookChapterRecord& chapter,
                BookChapterData& data);
    void cancelJobs(const std::string& bookID);
    Status recordRendering(const std::string& jobID);
    Result<std::string> spokenText(const std::string& projectID, const std::string& text);
    std::size_t chunkChars();

    BookService& books_;
    repository::BookRepository& repo_;
    repository::LexiconRepository& lexicon_;
    repository::Settings& settings_;
    repository::Job& jobs_;
    repository::BookRenderRepository& takes_;
    Queue& queue_;
    const Workspace& workspace_;
    jobs::JobEventFanout& jobEvents_;
    int subscription_ = 0;
    // Two renderings of one book at once would queue its chapters twice.
    std::mutex mu_;
};

}  // namespace orvane::service
