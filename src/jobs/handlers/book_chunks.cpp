/*
 * Finds the existing chunk folder of the book a payload names and creates nothing; each missing or
 * malformed part gives "".
 */
#include "jobs/handlers/book_chunks.h"

#include <filesystem>

#include "system/environment.h"
#include "system/workspace.h"

namespace orvane::jobs::handlers {

std::string bookChunkStore(const std::string& booksRoot, const nlohmann::json& payload) {
    if (booksRoot.empty()) return "";
    auto book = payload.find(kBookPayload);
    if (book == payload.end() || !book->is_object()) return "";
    auto id = book->find("book_id");
    if (id == book->end() || !id->is_string() || !isSingleFolderName(id->get<std::string>())) return "";
    const std::string store = joinPath(booksRoot, id->get<std::string>(), "chunks");
    std::error_code ec;
    // With the error code, a store that cannot be examined counts as gone instead of throwing.
    return std::filesystem::is_directory(store, ec) ? store : "";
}

}  // namespace orvane::jobs::handlers
