#pragma once
// The key-value settings table.

#include <map>
#include <string>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

class Settings {
public:
    explicit Settings(db::Database& db) : db_(db) {}

    // errors::notFound() for a key never set; a NULL value fails the read.
    Result<std::string> Get(const std::string& key);
    // Inserts the key or replaces its value, in one statement.
    Status Set(const std::string& key, const std::string& value);
    // Every key; an empty table is an empty map.
    Result<std::map<std::string, std::string>> GetAll();

private:
    db::Database& db_;
};

}  // namespace orvane::repository
