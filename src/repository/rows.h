#pragma once
// Turning query rows into records: a nullable column as an optional, and a list of rows scanned
// one by one with the failure named after what was being read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "db/nullable.h"

namespace orvane::repository {

inline std::optional<std::string> optionalText(const NullString& s) {
    return s.Valid ? std::optional<std::string>(s.String) : std::nullopt;
}
inline std::optional<double> optionalReal(const NullFloat64& v) {
    return v.Valid ? std::optional<double>(v.Float64) : std::nullopt;
}
inline std::optional<long long> optionalInt(const NullInt64& v) {
    return v.Valid ? std::optional<long long>(v.Int64) : std::nullopt;
}

// Every row through scan; the first failure (of the query or of a row) reads "<what>: <cause>".
template <class T>
Result<std::vector<T>> scanRows(Result<std::vector<db::Row>> rows, Result<T> (*scan)(const db::Row&),
                                std::string_view what) {
    if (!rows) return failWrap(rows.error(), what);
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto v = scan(r);
        if (!v) return failWrap(v.error(), what);
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace orvane::repository
