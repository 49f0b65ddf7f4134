/*
 * Keeps a project's lexicon in order by storing each entry's vector index as its position and
 * sorting on that column when reading, so a list that is read and saved again keeps its order.
 */
#include "repository/lexicon_repository.h"

namespace orvane::repository {

Result<std::vector<LexiconEntryRecord>> LexiconRepository::List(const std::string& projectID) {
    auto rows = db_.query(
        "SELECT match, say, whole_word, case_sensitive FROM lexicon_entries WHERE project_id = ? ORDER BY position",
        {projectID});
    if (!rows) return failWrap(rows.error(), "list lexicon");
    std::vector<LexiconEntryRecord> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        out.push_back(LexiconEntryRecord{.Match = TRY(r.text(0)),
                                         .Say = TRY(r.text(1)),
                                         .WholeWord = TRY(r.int64(2)) != 0,
                                         .CaseSensitive = TRY(r.int64(3)) != 0});
    }
    return out;
}

Status LexiconRepository::Set(const std::string& projectID, const std::vector<LexiconEntryRecord>& entries) {
    auto s = db_.transaction([&](db::Conn& c) -> Status {
        // The old rows go first, in the same transaction as the inserts, because positions start
        // again from 0 and a shorter list must leave no tail: three entries replaced by two end as
        // positions 0 and 1. An empty list only clears the project.
        TRY(c.exec("DELETE FROM lexicon_entries WHERE project_id = ?", {projectID}));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            TRY(
                c.exec("INSERT INTO lexicon_entries (project_id, position, match, say, whole_word, case_sensitive) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       {projectID, static_cast<long long>(i), e.Match, e.Say, e.WholeWord, e.CaseSensitive}));
        }
        return {};
    });
    if (!s) return failWrap(s.error(), "set lexicon");
    return {};
}

}  // namespace orvane::repository
