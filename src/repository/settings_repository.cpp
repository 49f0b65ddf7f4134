#include "repository/settings_repository.h"

namespace orvane::repository {

Result<std::string> Settings::Get(const std::string& key) {
    auto row = db_.queryRow("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return fail(row.error());
    return row->text(0);
}

Status Settings::Set(const std::string& key, const std::string& value) {
    auto r = db_.exec(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {key, value});
    if (!r) return fail(r.error());
    return {};
}

Result<std::map<std::string, std::string>> Settings::GetAll() {
    auto rows = db_.query("SELECT key, value FROM settings");
    if (!rows) return fail(rows.error());
    std::map<std::string, std::string> out;
    for (const auto& row : *rows) {
        auto k = row.text(0);
        if (!k) return fail(k.error());
        auto v = row.text(1);
        if (!v) return fail(v.error());
        out[std::move(*k)] = std::move(*v);
    }
    return out;
}

}  // namespace orvane::repository
