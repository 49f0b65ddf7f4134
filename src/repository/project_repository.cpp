#include "repository/project_repository.h"

namespace orvane::repository {

namespace {

Result<ProjectRow> scanProject(const db::Row& r) {
    ProjectRow p;
    auto id = r.text(0);
    if (!id) return fail(id.error());
    auto name = r.text(1);
    if (!name) return fail(name.error());
    auto path = r.text(2);
    if (!path) return fail(path.error());
    auto desc = r.text(3);
    if (!desc) return fail(desc.error());
    auto created = r.text(4);
    if (!created) return fail(created.error());
    auto updated = r.nullText(5);
    if (!updated) return fail(updated.error());
    p.ID = std::move(*id);
    p.Name = std::move(*name);
    p.Path = std::move(*path);
    p.Description = std::move(*desc);
    p.CreatedAt = std::move(*created);
    p.UpdatedAt = std::move(*updated);
    return p;
}

Result<ProjectRow> getOne(db::Database& db, std::string_view sql, const std::string& key) {
    auto row = db.queryRow(sql, {key});
    if (!row) return fail(row.error());
    return scanProject(*row);
}

}  // namespace

Status Project::Create(const std::string& id, const std::string& name, const std::string& path,
                       const std::string& description) {
    auto r = db_.exec("INSERT INTO projects (id, name, path, description) VALUES (?, ?, ?, ?)",
                      {id, name, path, description});
    if (!r) return fail(r.error());
    return {};
}

Result<ProjectRow> Project::GetByID(const std::string& id) {
    return getOne(db_, "SELECT id, name, path, description, created_at, updated_at FROM projects WHERE id = ?", id);
}

Result<ProjectRow> Project::GetByPath(const std::string& path) {
    return getOne(db_, "SELECT id, name, path, description, created_at, updated_at FROM projects WHERE path = ?", path);
}

Result<std::vector<ProjectRow>> Project::List() {
    auto rows = db_.query(
        "SELECT id, name, path, description, created_at, updated_at FROM projects ORDER BY created_at DESC");
    if (!rows) return fail(rows.error());
    std::vector<ProjectRow> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto p = scanProject(r);
        if (!p) return fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

Status Project::Delete(const std::string& id) {
    auto r = db_.exec("DELETE FROM projects WHERE id = ?", {id});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace orvane::repository
