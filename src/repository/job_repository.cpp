/*
 * Keeps the job queue in the jobs table and moves jobs through their states. Create stores a job
 * as queued, ClaimNextQueuedJob makes the oldest eligible one running, and the Set methods record
 * how it ended. Reads share one column list and one scanner that goes by index. Payloads and
 * results are held as JSON text. A second table, job_retries, links a job to the one that retries
 * it.
 */
#include "repository/job_repository.h"

namespace orvane::repository {

namespace {

// The order of the columns is the order of the indexes in scanJob, so a new column is best added
// at the end.
constexpr const char* kSelectColumns =
    "SELECT id, project_id, job_type, status, payload, result, progress, created_at, started_at, finished_at, "
    "error FROM jobs";

std::string selectWhere(std::string_view rest) { return std::string(kSelectColumns) + " " + std::string(rest); }

// Project, result, start, finish and error may be NULL, as a queued job has no start, finish or
// result yet; the other columns must hold a value.
Result<JobRecord> scanJob(const db::Row& row) {
    JobRecord r;
    auto id = TRY(row.text(0));
    auto project = TRY(row.nullText(1));
    auto type = TRY(row.text(2));
    auto status = TRY(row.text(3));
    auto payload = TRY(row.text(4));
    auto result = TRY(row.nullText(5));
    auto progress = TRY(row.int64(6));
    auto created = TRY(row.time(7));
    auto started = TRY(row.nullTime(8));
    auto finished = TRY(row.nullTime(9));
    auto error = TRY(row.nullText(10));
    r.ID = std::move(id);
    r.ProjectID = std::move(project);
    r.JobType = std::move(type);
    r.State = std::move(status);
    r.Payload = std::move(payload);
    r.ResultJSON = std::move(result);
    r.Progress = progress;
    r.CreatedAt = created;
    r.StartedAt = started;
    r.FinishedAt = finished;
    r.ErrorText = std::move(error);
    return r;
}

// It takes the query's outcome directly, so a failed query gets the caller's context and an
// unreadable row gets "scan job". One such row fails the whole list, and no rows give an empty
// optional.
Result<JobList> scanJobs(Result<std::vector<db::Row>> rows, std::string_view queryContext) {
    if (!rows) return failWrap(rows.error(), queryContext);
    if (rows->empty()) return JobList{};
    std::vector<JobRecord> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto r = scanJob(row);
        if (!r) return failWrap(r.error(), "scan job");
        out.push_back(std::move(*r));
    }
    return JobList{std::move(out)};
}

// Invalid UTF-8 in a text makes the encoder throw; that is the one way encoding can fail.
Result<std::string> encodeJSON(const nlohmann::json& value, std::string_view context) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return failWrap(Error(e.what()), context);
    }
}

}  // namespace

// Three keys differ from the field names: State goes out as Status, ResultJSON as Result and
// ErrorText as Error.
void to_json(nlohmann::json& j, const JobRecord& r) {
    j = nlohmann::json{{"ID", r.ID},
                       {"ProjectID", r.ProjectID},
                       {"JobType", r.JobType},
                       {"Status", r.State},
                       {"Payload", r.Payload},
                       {"Result", r.ResultJSON},
                       {"Progress", r.Progress},
                       {"CreatedAt", r.CreatedAt},
                       {"StartedAt", r.StartedAt},
                       {"FinishedAt", r.FinishedAt},
                       {"Error", r.ErrorText}};
}

// The payload is encoded before the insert, so one that can't be encoded leaves no row behind.
Status Job::Create(const std::string& id, const std::optional<std::string>& projectID, const std::string& jobType,
                   const nlohmann::json& payload) {
    auto text = TRY(encodeJSON(payload, "marshal payload"));
    auto r = db_.exec(
        "INSERT INTO jobs ( id, project_id, job_type, status, payload, progress ) VALUES (?, ?, ?, 'queued', ?, 0)",
        {id, projectID, jobType, text});
    if (!r) return failWrap(r.error(), "insert job");
    return {};
}

Result<JobRecord> Job::GetByID(const std::string& id) {
    auto row = TRY(db_.queryRow(selectWhere("WHERE id = ?"), {id}));
    return scanJob(row);
}

// Oldest first, with rowid deciding between equal timestamps, which is the order in which
// ClaimNextQueuedJob takes jobs. ListAll runs the other way.
Result<JobList> Job::ListByStatus(const std::string& status, std::int64_t limit) {
    return scanJobs(
        db_.query(selectWhere("WHERE status = ? ORDER BY created_at ASC, rowid ASC LIMIT ?"), {status, limit}),
        "query jobs by status");
}

Result<JobList> Job::ListAll(std::int64_t limit) {
    return scanJobs(db_.query(selectWhere("ORDER BY created_at DESC, rowid DESC LIMIT ?"), {limit}), "query all jobs");
}

Result<std::vector<JobRecord>> Job::ListUnfinishedOfProject(const std::string& projectID) {
    auto jobs = TRY(scanJobs(db_.query(selectWhere("WHERE project_id = ? AND status IN ('queued', 'running') "
                                                   "ORDER BY created_at ASC, rowid ASC"),
                                       {projectID}),
                             "query unfinished jobs of project"));
    // Unlike the other lists, this one returns an empty vector when nothing matches.
    return jobs.value_or(std::vector<JobRecord>{});
}

// Selects the oldest queued job whose type is not in skip and marks it running, both in one
// transaction. An empty optional means that nothing was claimed, which is not an error.
Result<std::optional<JobRecord>> Job::ClaimNextQueuedJob(const std::vector<std::string>& skip) {
    std::string where = "WHERE status = 'queued'";
    db::Args args;
    // Two types to skip add "AND job_type NOT IN (?, ?)" with both names bound as arguments. An
    // empty list leaves the condition out, so all types are eligible.
    if (!skip.empty()) {
        where += " AND job_type NOT IN (";
        for (size_t i = 0; i < skip.size(); ++i) {
            where += i ? ", ?" : "?";
            args.push_back(skip[i]);
        }
        where += ")";
    }
    where += " ORDER BY created_at ASC, rowid ASC LIMIT 1";
    // BEGIN, the select, the update and COMMIT must share one connection, which withConn provides.
    // After BEGIN, a return path has to commit or roll back first, or the connection would be left
    // with an open transaction.
    return db_.withConn([&](db::Conn& c) -> Result<std::optional<JobRecord>> {
        if (auto b = c.execScript("BEGIN"); !b) return failWrap(b.error(), "begin tx");
        // The outcome of the rollback is dropped, so the caller gets the result that led to it.
        auto rollback = [&c] { (void)c.execScript("ROLLBACK"); };

        auto row = c.queryRow(selectWhere(where), args);
        if (!row) {
            rollback();
            if (row.error().is(Errc::not_found)) return std::optional<JobRecord>{};
            return failWrap(row.error(), "select queued job");
        }
        auto job = scanJob(*row);
        if (!job) {
            rollback();
            return failWrap(job.error(), "select queued job");
        }

        // Repeating the status test in the update means that a job which stopped being queued
        // after the select is not set to running.
        auto upd = c.exec(
            "UPDATE jobs SET status = 'running', started_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'queued'",
            {job->ID});
        if (!upd) {
            rollback();
            return failWrap(upd.error(), "claim job update");
        }
        // The selected job was no longer queued. Nothing is claimed in this call even if other
        // jobs are waiting; a further call selects afresh.
        if (upd->rowsAffected == 0) {
            rollback();
            return std::optional<JobRecord>{};
        }
        // A COMMIT that fails, for example because the database is busy, can leave the transaction
        // open, hence the rollback.
        if (auto cm = c.execScript("COMMIT"); !cm) {
            rollback();
            return failWrap(cm.error(), "commit claim");
        }
        // The record was read before the update, so it is brought in line here. StartedAt comes
        // from this process's clock and may differ slightly from the time the database stored.
        job->State = "running";
        job->StartedAt = NullTime::of(Time::now());
        return std::optional<JobRecord>{std::move(*job)};
    });
}

// The value is stored as given, without a range check, and whatever state the job is in.
Status Job::UpdateProgress(const std::string& id, std::int64_t progress) {
    auto r = db_.exec("UPDATE jobs SET progress = ? WHERE id = ?", {progress, id});
    if (!r) return failWrap(r.error(), "update progress");
    return {};
}

// If the result can't be encoded, the method returns before the update and the job keeps its
// state. Success also sets progress to 100 and clears an earlier error.
Status Job::SetCompleted(const std::string& id, const nlohmann::json& result) {
    auto text = TRY(encodeJSON(result, "marshal result"));
    auto r = db_.exec(
        "UPDATE jobs SET status = 'completed', result = ?, progress = 100, finished_at = CURRENT_TIMESTAMP, error = NULL "
        "WHERE id = ?",
        {text, id});
    if (!r) return failWrap(r.error(), "set completed");
    return {};
}

// Progress and result are left as they were, so a failed job still shows how far it got.
Status Job::SetFailed(const std::string& id, const std::string& errorText) {
    auto r = db_.exec("UPDATE jobs SET status = 'failed', error = ?, finished_at = CURRENT_TIMESTAMP WHERE id = ?",
                      {errorText, id});
    if (!r) return failWrap(r.error(), "set failed");
    return {};
}

// This applies whatever the job's current state is; SetCancelledIfQueued is the variant that
// checks it.
Status Job::SetCancelled(const std::string& id) {
    auto r = db_.exec("UPDATE jobs SET status = 'cancelled', finished_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
    if (!r) return failWrap(r.error(), "set cancelled");
    return {};
}

// Test and change are one statement, so a job can't be claimed between them. False means that the
// job was not queued or does not exist.
Result<bool> Job::SetCancelledIfQueued(const std::string& id) {
    auto r = db_.exec(
        "UPDATE jobs SET status = 'cancelled', finished_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'queued'",
        {id});
    if (!r) return failWrap(r.error(), "set cancelled");
    return r->rowsAffected > 0;
}

// It fails each row marked running and can't tell a leftover from a live job, so it belongs at
// startup, before the first job is claimed.
Status Job::ResetStaleRunningJobs() {
    auto r = db_.exec(
        "UPDATE jobs SET status = 'failed', error = 'Application restarted while job was running', "
        "finished_at = CURRENT_TIMESTAMP WHERE status = 'running'");
    if (!r) return failWrap(r.error(), "reset stale running jobs");
    return {};
}

Result<std::vector<std::string>> Job::ListIDsOfProject(const std::string& projectID) {
    auto rows = db_.query("SELECT id FROM jobs WHERE project_id = ? ORDER BY rowid", {projectID});
    if (!rows) return failWrap(rows.error(), "query jobs of project");
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto id = row.text(0);
        if (!id) return failWrap(id.error(), "scan job");
        out.push_back(std::move(*id));
    }
    return out;
}

// OR IGNORE turns a conflict with an existing row into zero affected rows, so false means that
// this call added no link.
Result<bool> Job::RecordRetry(const std::string& jobID, const std::string& retryID) {
    auto r = db_.exec("INSERT OR IGNORE INTO job_retries (job_id, retry_id) VALUES (?, ?)", {jobID, retryID});
    if (!r) return failWrap(r.error(), "record retry");
    return r->rowsAffected > 0;
}

// A job without a retry gives an empty optional; other query errors are returned with context.
Result<std::optional<std::string>> Job::RetriedAs(const std::string& jobID) {
    auto row = db_.queryRow("SELECT retry_id FROM job_retries WHERE job_id = ?", {jobID});
    if (!row) {
        if (row.error().is(Errc::not_found)) return std::optional<std::string>{};
        return failWrap(row.error(), "query retry");
    }
    auto id = row->text(0);
    if (!id) return failWrap(id.error(), "scan retry");
    return std::optional<std::string>{std::move(*id)};
}

// Both ids must match, so a link from the same job to a different retry stays.
Status Job::ForgetRetry(const std::string& jobID, const std::string& retryID) {
    auto r = db_.exec("DELETE FROM job_retries WHERE job_id = ? AND retry_id = ?", {jobID, retryID});
    if (!r) return failWrap(r.error(), "forget retry");
    return {};
}

}  // namespace orvane::repository
