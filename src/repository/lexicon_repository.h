#pragma once
// SQL over a project's pronunciation lexicon: its entries in the order they were given.

#include <string>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

struct LexiconEntryRecord {
    std::string Match;
    std::string Say;
    bool WholeWord = true;
    bool CaseSensitive = false;
    bool operator==(const LexiconEntryRecord&) const = default;
};

class LexiconRepository {
public:
    explicit LexiconRepository(db::Database& db) : db_(db) {}

    // In order; none for a project without entries (or without a row at all).
    Result<std::vector<LexiconEntryRecord>> List(const std::string& projectID);
    // Replaces the project's entries in one transaction.
    Status Set(const std::string& projectID, const std::vector<LexiconEntryRecord>& entries);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
