/*
 * Reads and writes text settings by key in a single table, handing any database error straight to
 * the caller.
 */
#include "repository/settings_repository.h"

namespace orvane::repository {

Result<std::string> Settings::Get(const std::string& key) {
    auto row = TRY(db_.queryRow("SELECT value FROM settings WHERE key = ?", {key}));
    return row.text(0);
}

// ON CONFLICT(key) needs a unique or primary key constraint on that column; SQLite rejects the
// statement without one.
Status Settings::Set(const std::string& key, const std::string& value) {
    TRY(db_.exec(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {key, value}));
    return {};
}

Result<std::map<std::string, std::string>> Settings::GetAll() {
    auto rows = TRY(db_.query("SELECT key, value FROM settings"));
    std::map<std::string, std::string> out;
    for (const auto& row : rows) {
        auto k = TRY(row.text(0));
        auto v = TRY(row.text(1));
        out[std::move(k)] = std::move(v);
    }
    return out;
}

}  // namespace orvane::repository
