#pragma once
// Project backups: a zip of the project folder holding "backup.sql" (the project's rows as
// INSERT statements) and "project.json" (id, name, old folder), and the import that restores
// one into a new folder of the workspace.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"
#include "service/backup_archive.h"
#include "service/backup_books.h"
#include "service/backup_statements.h"

namespace orvane::service {

// "project.json".
struct ProjectMeta {
    std::string ID;    // "id"
    std::string Name;  // "name"
    std::string Path;  // "path": the folder as stored in the project row at export time
};

// Two-space indentation, keys "id", "name", "path" in that order, no final line end; "<", ">"
// and "&" written as \u003c, \u003e and \u0026.
std::string encodeProjectMeta(const ProjectMeta& m);
// Error: the parser's text, or "project.json: <what is wrong>".
Result<ProjectMeta> decodeProjectMeta(std::string_view text);

// What one import may unpack and read, so that a crafted archive cannot fill the disk or the
// memory before it is refused.
struct ImportLimits {
    std::uint64_t expansionRatio = 20;         // unpacked bytes allowed per archive byte ...
    std::uint64_t minUnpacked = 256ull << 20;  // ... but at least this much, for small archives
    std::uint64_t keepFree = 256ull << 20;     // left free where the archive is unpacked (at
                                               // most a twentieth of that file system)
    std::uint64_t maxEntries = 100000;
    std::size_t maxDump = 64u << 20;  // "backup.sql" is read whole
};

class BackupService {
public:
    // booksRoot: where books keep their files (cover, narrator references), carried in backups.
    explicit BackupService(db::Database& db, std::string booksRoot = {}) : db_(db), booksRoot_(std::move(booksRoot)) {}
    void SetImportLimits(const ImportLimits& limits) { limits_ = limits; }

    // Writes "backup.sql" and "project.json" into folder, then zips folder into archivePath.
    // Both files stay in the folder. Standard output gets "Zipping to: <archive>", and
    // "SQL dump error: <e>" or "ZIP error: <e>" on those failures.
    Status ExportProject(const std::string& folder, const std::string& projectID, const std::string& archivePath);

    // Restores an archive into workspaceRoot/<id from project.json>. The dump is accepted only
    // when every statement is an INSERT into projects, audio_files, generated_audio, storylines,
    // storyline_tracks or storyline_clips with known columns, belonging to the archive's own
    // project (see acceptDump), with exactly one project row; it runs with
    // bound values in one transaction together with the path rewriting, and every stored file
    // path must end up inside the new folder. Any failure leaves the database unchanged and
    // removes the folder this call created. The unpacked size is bounded by the archive's size
    // times limits.expansionRatio (at least limits.minUnpacked) and by the free space of the temp
    // folder ("archive unpacks to more than <n> bytes", "not enough free space to import ..."), the
    // dump by limits.maxDump ("<path>: larger than <n> bytes"). Errors include "project.json not found",
    // "backup.sql not found", "project already exists", "invalid project id in project.json:
    // <id>", "illegal file path: <entry>", "statement refused: <reason>" and database errors
    // (after "SQL ERROR: <statement>" on standard output).
    Status ImportProject(const std::string& archivePath, const std::string& workspaceRoot);

    // The INSERT statements of the project row, then its audio_files, generated_audio,
    // storylines, storyline_tracks and storyline_clips rows. A clip's reference to a recording
    // of another project is written as NULL.
    Status createSQLDump(const std::string& projectID, const std::string& dumpPath);
    // "project.json" in folder, from the project row (its not-found error when there is none).
    Status createProjectMeta(const std::string& projectID, const std::string& folder);

private:
    db::Database& db_;
    std::string booksRoot_;
    ImportLimits limits_;
};

}  // namespace orvane::service
