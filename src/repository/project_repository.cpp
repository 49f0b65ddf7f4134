/*
 * Reads and writes project rows, with one select and one scanner behind each read. GetByID and
 * GetByPath differ only in the condition they hand to getOne. ReadBack repeats the same select and
 * scan on the caller's connection, so a row it accepts also scans in the later reads.
 */
#include "repository/project_repository.h"

#include <fmt/format.h>

namespace orvane::repository {

namespace {

constexpr std::string_view kSelect = "SELECT id, name, path, description, created_at, updated_at FROM projects";

Result<ProjectRow> scanProject(const db::Row& r) {
    ProjectRow p;
    p.ID = TRY(r.text(0));
    p.Name = TRY(r.text(1));
    p.Path = TRY(r.text(2));
    p.Description = TRY(r.text(3));
    p.CreatedAt = TRY(r.text(4));
    p.UpdatedAt = TRY(r.nullText(5));
    return p;
}

// The condition becomes part of the SQL, so it must be fixed text with a ? in it; getOne binds the
// value.
std::string where(std::string_view condition) { return fmt::format("{} WHERE {}", kSelect, condition); }

Result<ProjectRow> getOne(db::Database& db, std::string_view sql, const std::string& key) {
    auto row = TRY(db.queryRow(sql, {key}));
    return scanProject(row);
}

}  // namespace

Status Project::Create(const std::string& id, const std::string& name, const std::string& path,
                       const std::string& description) {
    TRY(db_.exec("INSERT INTO projects (id, name, path, description) VALUES (?, ?, ?, ?)",
                 {id, name, path, description}));
    return {};
}

Result<ProjectRow> Project::GetByID(const std::string& id) { return getOne(db_, where("id = ?"), id); }

Result<ProjectRow> Project::GetByPath(const std::string& path) { return getOne(db_, where("path = ?"), path); }

Result<std::vector<ProjectRow>> Project::List() {
    // rowid settles equal created_at values: of rowids 7 and 8 from the same second, 8 comes
    // first.
    auto rows = TRY(db_.query(fmt::format("{} ORDER BY created_at DESC, rowid DESC", kSelect)));
    std::vector<ProjectRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto p = TRY(scanProject(r));
        out.push_back(std::move(p));
    }
    return out;
}

Status Project::ReadBack(db::Conn& c, const std::string& id) {
    // Runs on c because rows the caller has not committed yet are visible on that connection.
    auto row = TRY(c.queryRow(where("id = ?"), {id}));
    TRY(scanProject(row));
    return {};
}

Status Project::Delete(const std::string& id) {
    TRY(db_.exec("DELETE FROM projects WHERE id = ?", {id}));
    return {};
}

}  // namespace orvane::repository
