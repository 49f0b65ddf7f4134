#pragma once
// SQL over the projects table.

#include <string>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

struct ProjectRow {
    std::string ID;
    std::string Name;
    std::string Path;  // absolute, or relative to the workspace root
    std::string Description;
    std::string CreatedAt;  // RFC 3339
    NullString UpdatedAt;
};

class Project {
public:
    explicit Project(db::Database& db) : db_(db) {}

    Status Create(const std::string& id, const std::string& name, const std::string& path,
                  const std::string& description);
    // errors::notFound() when there is no such row.
    Result<ProjectRow> GetByID(const std::string& id);
    // The path is compared as exact text.
    Result<ProjectRow> GetByPath(const std::string& path);
    // Newest first, the later insert first within one second; empty (never absent) without rows.
    Result<std::vector<ProjectRow>> List();
    // Cascades to the project's audio, generated audio, storylines and jobs.
    Status Delete(const std::string& id);

    // Reads the row as GetByID and List do, on a connection the caller holds: an import proves
    // with it, before committing, that what it wrote can be read back.
    static Status ReadBack(db::Conn& c, const std::string& id);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
