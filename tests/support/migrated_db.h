#pragma once
// A database file with the full schema and seed rows, for fixtures. Header-only so that suites
// which do not touch the database do not link it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/migrations.h"

namespace orvane::testing {

// Opens (creating) and migrates the file; null after reporting a test failure.
inline std::unique_ptr<db::Database> openMigratedDatabase(const std::string& path) {
    auto opened = db::Database::Open(path);
    if (!opened) {
        ADD_FAILURE() << "open " << path << ": " << opened.error().message();
        return nullptr;
    }
    if (auto s = db::Migrate(**opened); !s) {
        ADD_FAILURE() << "migrate " << path << ": " << s.error().message();
        return nullptr;
    }
    return std::move(*opened);
}

}  // namespace orvane::testing
