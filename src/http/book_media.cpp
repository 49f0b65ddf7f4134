/*
 * Answers a media request by finding the book or chapter row its path names and serving the file
 * path stored in that row. Request text only selects a row or is compared with it.
 */
#include "http/book_media.h"

#include <filesystem>
#include <optional>

#include "core/text.h"
#include "http/file_server.h"

namespace orvane::http {

namespace {

// The file a request names, if the book's rows name it.
std::optional<std::string> bookFile(const std::string& path, repository::BookRepository& repo) {
    if (!path.starts_with("/books/")) return std::nullopt;
    // Drops the 7 characters of "/books/", so "/books/b1/cover.png" leaves "b1" and "cover.png".
    auto parts = text::split(std::string_view(path).substr(7), '/');
    if (parts.size() == 2) {
        auto book = repo.GetBook(std::string(parts[0]));
        if (!book || !book->CoverPath) return std::nullopt;
        if (std::filesystem::path(*book->CoverPath).filename().string() != parts[1]) return std::nullopt;
        return book->CoverPath;
    }
    if (parts.size() == 3 && parts[1] == "chapters") {
        auto chapter = repo.GetChapter(std::string(parts[2]));
        // The chapter is looked up by its own id alone, so its book must be matched separately.
        if (!chapter || chapter->BookID != parts[0] || !chapter->RenderedPath) return std::nullopt;
        return chapter->RenderedPath;
    }
    return std::nullopt;
}

}  // namespace

void BookMediaHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
    auto file = bookFile(req.path, repo_);
    if (!file || !serveFile(req, res, *file)) writeNotFound(res);
}

}  // namespace orvane::http
