/*
 * Fetches the newest audio row registered for a job; a job without one gives an empty optional,
 * while other query errors go to the caller.
 */
#include "repository/book_render_repository.h"

namespace orvane::repository {

Result<std::optional<JobTake>> BookRenderRepository::TakeOfJob(const std::string& jobID) {
    auto row =
        db_.queryRow("SELECT id, output_path FROM generated_audio WHERE job_id = ? ORDER BY created_at DESC", {jobID});
    if (!row && row.error().is(Errc::not_found)) return std::optional<JobTake>{};
    if (!row) return fail(row.error());
    return std::optional<JobTake>{JobTake{TRY(row->text(0)), TRY(row->text(1))}};
}

}  // namespace orvane::repository
