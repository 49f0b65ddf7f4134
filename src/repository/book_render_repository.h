#pragma once
// SQL that rendering a book needs beyond the book's own rows: the take a chapter's job left.

#include <optional>
#include <string>

#include "core/error.h"
#include "db/database.h"

namespace orvane::repository {

struct JobTake {
    std::string ID;
    std::string OutputPath;
};

class BookRenderRepository {
public:
    explicit BookRenderRepository(db::Database& db) : db_(db) {}

    // The generated audio a job registered, if any.
    Result<std::optional<JobTake>> TakeOfJob(const std::string& jobID);

private:
    db::Database& db_;
};

}  // namespace orvane::repository
