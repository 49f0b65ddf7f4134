#pragma once
// A query's rows as text, one line a row, for comparing what a backup brought back.

#include <string>

#include "db/database.h"

namespace orvane::service {

inline std::string rowsText(db::Database& db, const std::string& query) {
    std::string out;
    auto r = db.query(query);
    if (!r) return "query failed: " + r.error().message();
    for (const auto& row : *r) {
        for (size_t i = 0; i < row.size(); ++i) out += (row.isNull(i) ? "NULL" : row.text(i).value_or("?")) + "|";
        out += "\n";
    }
    return out;
}

}  // namespace orvane::service
