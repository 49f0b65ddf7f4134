/*
 * Stores log lines per job, passes each stored line to a publisher if one is set, and reads them
 * back. Reading relies on the row id for order. The two listings select the same four columns in
 * the order scanLogs expects.
 */
#include "repository/job_log_repository.h"

#include "db/nullable.h"

namespace orvane::repository {

void to_json(nlohmann::json& j, const JobLogRecord& r) {
    j = nlohmann::json{{"ID", r.ID}, {"JobID", r.JobID}, {"Message", r.Message}, {"CreatedAt", r.CreatedAt}};
}

Status JobLog::Append(const std::string& jobID, const std::string& message) {
    auto r = db_.exec("INSERT INTO job_logs (job_id, message) VALUES (?, ?)", {jobID, message});
    if (!r) return failWrap(r.error(), "insert job log");
    // The pointer is loaded once, so the test and the call use the same publisher even if
    // SetPublisher runs in between. It is not owned here and must stay alive during the call.
    if (auto* p = publisher_.load()) p->PublishLog(jobID, message);
    return {};
}

namespace {

Result<std::vector<JobLogRecord>> scanLogs(const std::vector<db::Row>& rows) {
    std::vector<JobLogRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        JobLogRecord rec;
        // Each column is read only if the one before succeeded, and otherwise carries that error
        // on, so the single check of created covers all four.
        auto id = row.int64(0);
        auto job = id ? row.text(1) : Result<std::string>(fail(id.error()));
        auto msg = job ? row.text(2) : Result<std::string>(fail(job.error()));
        auto created = msg ? row.time(3) : Result<Time>(fail(msg.error()));
        if (!created) return failWrap(created.error(), "scan job log");
        rec.ID = *id;
        rec.JobID = std::move(*job);
        rec.Message = std::move(*msg);
        rec.CreatedAt = *created;
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace

Result<JobLogList> JobLog::List(const std::string& jobID, std::int64_t limit) {
    auto rows =
        db_.query("SELECT id, job_id, message, created_at FROM job_logs WHERE job_id = ? ORDER BY id ASC LIMIT ?",
                  {jobID, limit});
    if (!rows) return failWrap(rows.error(), "list job logs");
    if (rows->empty()) return JobLogList{};
    return JobLogList{TRY(scanLogs(*rows))};
}

// The inner query takes the newest lines and the outer one puts them back in ascending order. For
// ids 1 to 10 and a limit of 3 it picks 10, 9, 8, returns 8, 9, 10 and counts 7 earlier lines.
Result<JobLogTail> JobLog::ListNewest(const std::string& jobID, std::int64_t limit) {
    auto rows = db_.query(
        "SELECT id, job_id, message, created_at FROM "
        "(SELECT id, job_id, message, created_at FROM job_logs WHERE job_id = ? ORDER BY id DESC LIMIT ?) "
        "ORDER BY id ASC",
        {jobID, limit});
    if (!rows) return failWrap(rows.error(), "list job logs");
    JobLogTail tail;
    tail.lines = TRY(scanLogs(*rows));
    // Without lines there is no front element to count from, so earlier stays 0.
    if (tail.lines.empty()) return tail;
    // Counted below the first line kept, so that lines written since do not count.
    auto earlier =
        db_.queryRow("SELECT COUNT(*) FROM job_logs WHERE job_id = ? AND id < ?", {jobID, tail.lines.front().ID});
    if (!earlier) return failWrap(earlier.error(), "count job logs");
    tail.earlier = TRY(earlier->int64(0));
    return tail;
}

// A prefix of "50%" finds "50% done" but not "500 files", which a LIKE pattern built from it would
// also match.
Result<std::optional<std::string>> JobLog::FirstStartingWith(const std::string& jobID, const std::string& prefix) {
    // substr rather than LIKE: the prefix may hold LIKE's wildcards.
    auto row = db_.queryRow(
        "SELECT message FROM job_logs WHERE job_id = ? AND substr(message, 1, length(?)) = ? ORDER BY id ASC LIMIT 1",
        {jobID, prefix, prefix});
    if (!row) {
        if (row.error().is(Errc::not_found)) return std::optional<std::string>{};
        return failWrap(row.error(), "find job log");
    }
    auto message = row->text(0);
    if (!message) return failWrap(message.error(), "scan job log");
    return std::optional<std::string>{std::move(*message)};
}

}  // namespace orvane::repository
