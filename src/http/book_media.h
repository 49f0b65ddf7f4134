#pragma once
// "/books/<book id>/<cover file>" serves a book's cover and "/books/<book id>/chapters/<chapter id>"
// a rendered chapter's audio. Only the files the book's rows name are served; every failure is
// the same 404 answer.

#include <httplib.h>

#include "repository/book_repository.h"

namespace orvane::http {

class BookMediaHandler {
public:
    explicit BookMediaHandler(repository::BookRepository& repo) : repo_(repo) {}
    void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

private:
    repository::BookRepository& repo_;
};

}  // namespace orvane::http
