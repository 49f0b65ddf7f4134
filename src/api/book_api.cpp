// The API's books: a manuscript uploaded, given a voice and rendered in the API's project, its
// state read while it renders, and exported where the caller asks on this machine. The command
// line's `orvane book` is built on these routes.

#include <filesystem>

#include <httplib.h>

#include "api/speech_api.h"
#include "core/log.h"

namespace orvane::api {

namespace fs = std::filesystem;

namespace {

// A path on this machine is written only for a caller on this machine.
bool fromThisMachine(const httplib::Request& req) {
    const std::string& a = req.remote_addr;
    return a == "::1" || a.starts_with("127.") || a.starts_with("::ffff:127.");
}

// The book's voice for a voice of the API's list: a library voice by its id, a preset speaker as
// a voice of its own.
nlohmann::json bookVoice(const VoiceInfo& v) {
    if (v.preset) return {{"mode", "custom"}, {"speaker", v.speaker}};
    return {{"voice_id", v.id}};
}

}  // namespace

void SpeechAPI::bookRoutes(httplib::Server& s) {
    // multipart: "file" (a manuscript; its name gives the format) and "voice" (a name or an id
    // from /v1/audio/voices). Imported into the API's project and every chapter queued at once:
    // {"book": the book with its chapters, "jobs": [job ids]}.
    s.Post("/v1/orvane/books", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_file("file"))
            return sendError(res, APIError{.message = "file is required (multipart/form-data)", .param = "file"});
        const std::string voiceName = req.has_file("voice") ? req.get_file_value("voice").content : "";
        if (voiceName.empty()) return sendError(res, APIError{.message = "voice is required", .param = "voice"});
        auto voice = voices_.FindByName(voiceName);
        if (!voice) voice = voices_.FindByID(voiceName);
        if (!voice) return sendError(res, APIError{.message = "voice not found: " + voiceName, .param = "voice"});
        if (auto e = NotReady()) return sendError(res, *e);
        auto project = APIProject();
        if (!project)
            return sendError(res,
                             APIError{.status = 500, .message = project.error().message(), .type = "server_error"});
        const auto file = req.get_file_value("file");
        auto book = deps_.books.ImportBookBytes(*project, file.filename, file.content);
        if (!book) return sendError(res, APIError{.message = book.error().message(), .param = "file"});
        // A book that cannot be rendered is not left behind.
        auto drop = [&](const Error& e, APIError answer) {
            if (auto s = deps_.books.DeleteBook(book->ID); !s)
                log::printf("API book {}: {}", book->ID, s.error().message());
            answer.message = e.message();
            sendError(res, answer);
        };
        if (auto set = deps_.books.SetBookVoice(book->ID, bookVoice(*voice), std::nullopt); !set)
            return drop(set.error(), APIError{.param = "voice"});
        auto jobs = deps_.bookRender.RenderBook(book->ID, {});
        if (!jobs) return drop(jobs.error(), APIError{.status = 500, .type = "server_error"});
        auto now = deps_.books.GetBook(book->ID);
        nlohmann::json answer{{"book", now ? nlohmann::json(*now) : nlohmann::json(*book)}, {"jobs", *jobs}};
        // The import's warnings are said once, on creation.
        answer["book"]["warnings"] = book->Warnings;
        res.set_content(answer.dump(), "application/json");
    });

    // The book with its chapters: each one's state ("queued", "rendering", "rendered", "failed"),
    // progress and error.
    s.Get(R"(/v1/orvane/books/([0-9a-f-]{36}))", [this](const httplib::Request& req, httplib::Response& res) {
        auto book = deps_.books.GetBook(req.matches[1]);
        if (!book && book.error().is(Errc::not_found))
            return sendError(res, APIError{.status = 404, .message = book.error().message(), .code = "not_found"});
        if (!book)
            return sendError(res, APIError{.status = 500, .message = book.error().message(), .type = "server_error"});
        res.set_content(nlohmann::json(*book).dump(), "application/json");
    });

    // JSON {"format": "m4b"|"mp3"|"flac"|"wav", "preset": "none"|"acx"|"podcast", "path": an
    // absolute path: the M4B, or the folder of the chapter files}. The answer is JSON lines: the
    // export's steps {"done", "total", "stage"}, then {"report": ...} or {"error": {"message"}}.
    // Without kept outputs the book goes once it is exported.
    s.Post(R"(/v1/orvane/books/([0-9a-f-]{36})/export)", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) return sendError(res, APIError{.message = "the body is a JSON object"});
        auto options = service::parseExportOptions(body);
        if (!options) return sendError(res, APIError{.message = options.error().message(), .param = "format"});
        const std::string path = body.value("path", "");
        if (path.empty() || !fs::path(path).is_absolute())
            return sendError(res, APIError{.message = "path must be an absolute path", .param = "path"});
        if (!fromThisMachine(req))
            return sendError(res, APIError{.status = 403,
                                           .message = "books are exported to a path only for a program on this machine",
                                           .type = "forbidden",
                                           .param = "path"});
        const std::string bookID = req.matches[1];
        if (auto book = deps_.books.GetBook(bookID); !book) {
            const bool missing = book.error().is(Errc::not_found);
            return sendError(res, APIError{.status = missing ? 404 : 500,
                                           .message = book.error().message(),
                                           .type = missing ? "invalid_request_error" : "server_error",
                                           .code = missing ? "not_found" : ""});
        }
        res.set_chunked_content_provider(
            "application/x-ndjson", [this, bookID, opts = *options, path](size_t, httplib::DataSink& sink) {
                auto scope = Context::withCancel(Context::background());
                const Context& ctx = scope.first;
                const CancelFunc& cancel = scope.second;
                auto line = [&](const nlohmann::json& j) {
                    const std::string text = j.dump() + "\n";
                    // A caller that went away, or the API stopping, stops the export.
                    if (stopping_ || !sink.is_writable() || !sink.write(text.data(), text.size())) cancel();
                };
                auto report = deps_.bookExport.ExportBook(
                    ctx, bookID, opts, path, [&](int done, int total, const std::string& stage) {
                        line({{"done", done}, {"total", total}, {"stage", stage}});
                    });
                if (report)
                    line({{"report", *report}});
                else
                    line({{"error", {{"message", report.error().message()}}}});
                bool keep;
                {
                    std::lock_guard lk(configMu_);
                    keep = config_.keepOutputs;
                }
                if (!keep)
                    if (auto s = deps_.books.DeleteBook(bookID); !s)
                        log::printf("API book {}: {}", bookID, s.error().message());
                cancel();
                sink.done();
                return true;
            });
    });
}

}  // namespace orvane::api
