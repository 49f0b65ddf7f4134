#include "app/app.h"
#include "client/base64.h"
#include "jobs/handlers/book_chunks.h"

namespace orvane {

namespace {

const std::vector<shell::FileFilter> kManuscriptFilters = {
    {"Manuscripts", "*.epub;*.txt;*.md;*.markdown;*.html;*.htm;*.xhtml;*.docx;*.odt"},
    {"EPUB", "*.epub"},
    {"Text and Markdown", "*.txt;*.md;*.markdown"},
    {"HTML", "*.html;*.htm;*.xhtml"},
    {"Word processor", "*.docx;*.odt"},
};

// The bytes of a dropped file cross a bound call as Base64, so a file over this size (about 12 MB
// once decoded) has to come through the window's own drop or the open dialog.
constexpr std::size_t kMaxDroppedBase64 = 16u * 1024u * 1024u;
constexpr std::size_t kMaxPreviewText = 500;

}  // namespace

void bindBookOperations(App& app, shell::Bindings& b) {
    auto& books = app.services.bookService;
    b.bind("ImportBook", [&app, &books](std::string projectID) -> Result<nlohmann::json> {
        auto path = TRY(app.shell.dialogs().openFile(shell::DialogOptions{
            .title = "Import a Manuscript", .defaultFilename = "", .filters = kManuscriptFilters}));
        if (path.empty()) return nlohmann::json(nullptr);
        return nlohmann::json(TRY(books.ImportBookFile(projectID, path)));
    });
    // A manuscript dropped on the window (a path on this machine).
    b.bind("ImportBookFile",
           [&books](std::string projectID, std::string path) { return books.ImportBookFile(projectID, path); });
    // A manuscript dropped on a page in a browser: its name and its bytes in Base64.
    b.bind("ImportBookData",
           [&books](std::string projectID, std::string name, std::string base64) -> Result<service::BookData> {
               if (base64.size() > kMaxDroppedBase64)
                   return fail("the file is too large to drop here; open it with Import instead");
               auto bytes = client::decodeBase64(base64);
               if (!bytes) return failf("{}: the dropped bytes are not Base64", name);
               return books.ImportBookBytes(projectID, name, *bytes);
           });
    b.bind("CreateBook", [&books](std::string projectID, std::string title, std::string text) {
        return books.CreateBook(projectID, title, text);
    });
    b.bind("GetBook", [&books](std::string id) { return books.GetBook(id); });
    b.bind("ListBooks", [&books](std::string projectID) { return books.ListBooks(projectID); });
    b.bind("GetBookChapter", [&books](std::string chapterID) { return books.GetBookChapter(chapterID); });
    b.bind("UpdateBookChapter",
           [&books](std::string chapterID, nlohmann::json edit) -> Result<service::BookChapterData> {
               return books.UpdateBookChapter(chapterID, TRY(service::parseChapterEdit(edit)));
           });
    b.bind("SplitBookChapter", [&books](std::string chapterID, long long atParagraph) {
        return books.SplitBookChapter(chapterID, atParagraph);
    });
    b.bind("MergeBookChapters", [&books](std::string chapterID, std::string nextChapterID) {
        return books.MergeBookChapters(chapterID, nextChapterID);
    });
    b.bind("DeleteBook", [&books](std::string id) { return books.DeleteBook(id); });
    b.bind("SetBookVoice", [&books](std::string bookID, nlohmann::json voice, std::optional<std::string> chapterID) {
        return books.SetBookVoice(bookID, voice, chapterID);
    });
    b.bind("SetBookDetails", [&books](std::string bookID, nlohmann::json details) -> Status {
        return books.SetBookDetails(bookID, TRY(service::parseBookDetails(details)));
    });
    b.bind("SetBookCover", [&app, &books](std::string bookID) -> Result<nlohmann::json> {
        auto path = TRY(app.shell.dialogs().openFile(
            shell::DialogOptions{.title = "Choose a Cover",
                                 .defaultFilename = "",
                                 .filters = {{"Images", "*.jpg;*.jpeg;*.png;*.gif;*.webp"}}}));
        if (path.empty()) return nlohmann::json(nullptr);
        return nlohmann::json(TRY(books.SetBookCover(bookID, path)));
    });
    b.bind("GetLexicon", [&books](std::string projectID) -> Result<nlohmann::json> {
        return nlohmann::json(TRY(books.GetLexicon(projectID)));
    });
    b.bind("SetLexicon", [&books](std::string projectID, nlohmann::json entries) -> Status {
        return books.SetLexicon(projectID, TRY(service::parseLexicon(entries)));
    });
    // A few words spoken by the book's narrator through the project's lexicon, as a chapter would
    // speak them: how an entry sounds. An ordinary generation job, so its take is the project's.
    b.bind("PreviewBookText", [&app, &books](std::string bookID, std::string text) -> Result<std::string> {
        if (text.empty() || text.size() > kMaxPreviewText)
            return failf("a preview speaks 1 to {} bytes of text", kMaxPreviewText);
        auto book = books.Repo().GetBook(bookID);
        if (!book && book.error().is(Errc::not_found)) return failf("book not found: {}", bookID);
        if (!book) return fail(book.error());
        repository::BookChapterRecord probe;
        probe.BookID = book->ID;
        probe.Title = "Preview";
        probe.Text = text;
        auto job = TRY(app.services.bookRender.chapterJob(*book, probe));
        job.Payload.erase(jobs::handlers::kBookPayload);
        // As written: the handler applies the lexicon to what it sends.
        job.Payload["text"] = text;
        job.Payload["title"] = book->Title + " (preview)";
        return app.machinery.queueService.Enqueue(book->ProjectID, job.Type, job.Payload);
    });
}

}  // namespace orvane
