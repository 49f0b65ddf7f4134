#pragma once
// Reading back the rows of one project the way the application reads them later, as an import
// checks what it has just inserted.

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

// Every row the query (its one parameter: the project id) returns must scan; the rows themselves
// are not kept.
template <class T>
Status scanEach(db::Conn& c, std::string_view sql, const std::string& projectID, Result<T> (*scan)(const db::Row&)) {
    for (const auto& r : TRY(c.query(sql, {projectID}))) TRY(scan(r));
    return {};
}

}  // namespace orvane::repository
