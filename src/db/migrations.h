#pragma once
#include "db/database.h"

namespace orvane::db {

// The schema statements followed by the seed rows, each run on its own outside any
// transaction; stops at the first failure and returns SQLite's error unchanged. Safe to run at
// every start: nothing existing is altered and seed rows never overwrite.
Status Migrate(Database& db);

// The statements in the order they run (schema first, then seeds).
const std::vector<std::string_view>& migrationStatements();

}  // namespace orvane::db
