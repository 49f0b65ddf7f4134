#pragma once
// Books in project backups. Their rows travel in "backup.sql" (books, chapters with their
// renderings, the project's lexicon); the files a book keeps outside the project folder (its
// cover, its narrator's reference copies) travel in the archive under ".books/<book id>/", and
// are put back under the books root on import. The chunk store stays behind: it can be made again.

#include <string>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace orvane::service {

// The folder of the archive that carries the books' own files.
inline constexpr const char* kBackupBooksFolder = ".books";

// Copies each book's cover and voice references of projectID from booksRoot into
// folder/.books/<book id>/; returns what it made (for removeStaged), also on failure.
Result<std::string> stageBookFiles(db::Database& db, const std::string& booksRoot, const std::string& projectID,
                                   const std::string& folder);
void removeStaged(const std::string& staged);

// Inside the import's transaction, after the rows are in and the project's folder rewritten from
// oldPath to newPath: a chapter's rendering must lie inside the new folder, a voice must read as
// a book's voice, the columns must read back as the books' repository reads them; a cover path
// names the copy the archive carried (or none). Errors read "unreadable book row in backup: ..."
// or "file path outside the project folder: <path>".
Status checkBookRows(db::Conn& c, const std::string& projectID, const std::string& oldPath, const std::string& newPath,
                     const std::string& booksRoot);

// After the import committed: the carried files move from the project folder to booksRoot.
Status restoreBookFiles(const std::string& projectFolder, const std::string& booksRoot);

}  // namespace orvane::service
