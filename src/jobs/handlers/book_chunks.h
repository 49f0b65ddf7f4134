#pragma once
// A book keeps every chunk its chapters were spoken in, under <books root>/<book id>/chunks/,
// named after everything that shaped the chunk's audio. A chapter rendered again after an edit,
// a lexicon change, a crash or a cancel asks the service only for the chunks whose name is not
// there yet.

#include <string>

#include <nlohmann/json.hpp>

namespace orvane::jobs::handlers {

// The payload key under which a book's rendering job names its book and chapter.
inline constexpr const char* kBookPayload = "book";

// The chunk store of the book a job's payload names (made when the rendering was queued); "" for
// a job that renders no book, a book id that is not a single folder name, or a store that is
// gone (a book deleted while its chapter was spoken is not brought back).
std::string bookChunkStore(const std::string& booksRoot, const nlohmann::json& payload);

}  // namespace orvane::jobs::handlers
