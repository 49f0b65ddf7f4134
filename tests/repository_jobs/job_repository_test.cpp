/*
 * Checks how jobs and their log lines are stored, claimed, listed and changed, against a real
 * migrated SQLite database. Each test gets a fresh database from the fixture, works through a
 * repository object on it, and often reads or sets columns with plain SQL where the repository
 * offers no way or should not be its own witness. A job starts as queued, is claimed as running,
 * and ends as completed, failed or cancelled. Results come in two layers: an outer error, and for
 * claims and lists an inner optional that is empty when nothing matches.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "db/migrations.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::repository {
namespace {

// Opens a migrated database for each test and adds project p1, because a job that names a project
// is refused unless that project exists.
class JobRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = orvane::testing::openMigratedDatabase(dir.file("voice_cloner.db"));
        ASSERT_TRUE(db);
        ASSERT_OK(db->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'P', 'p1')"));
    }
    // Creation times have a resolution of one second; tests that depend on order set them.
    void setCreated(const std::string& id, int secondsAfterEpoch) {
        // The bound text is a SQLite time modifier: 20 becomes "+20 seconds" and gives 2025-01-01
        // 00:00:20.
        ASSERT_TRUE(db->exec("UPDATE jobs SET created_at = datetime('2025-01-01 00:00:00', ?) WHERE id = ?",
                             {fmt::format("+{} seconds", secondsAfterEpoch), id}));
    }
    // Reads one column as stored, past the repository. The column name is pasted into the
    // statement because SQL cannot bind names as parameters, and a NULL comes back as "<null>" so
    // that it differs from empty text and from a missing row.
    std::string column(const std::string& id, const std::string& col) {
        auto row = db->queryRow("SELECT coalesce(" + col + ", '<null>') FROM jobs WHERE id = ?", {id});
        return row ? row->text(0).value_or("?") : "<no row>";
    }

    // Declared before db and so destroyed after it: the folder object outlives the database opened
    // inside it.
    testing::TempDir dir;
    std::unique_ptr<db::Database> db;
};

TEST_F(JobRepositoryTest, CreateStoresQueuedJobAndReadsItBack) {
    Job repo(*db);
    ASSERT_OK(repo.Create("j1", std::string("p1"), "qwen_design", {{"text", "hi"}, {"n", 2}}));
    ASSERT_OK(repo.Create("j2", std::nullopt, "qwen_custom", nlohmann::json::object()));

    auto j1 = repo.GetByID("j1");
    ASSERT_OK(j1) << j1.error().message();
    EXPECT_EQ(j1->State, "queued");
    EXPECT_EQ(j1->JobType, "qwen_design");
    EXPECT_EQ(j1->ProjectID, NullString::of("p1"));
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(nlohmann::json::parse(j1->Payload), (nlohmann::json{{"text", "hi"}, {"n", 2}}));
    EXPECT_EQ(j1->Progress, 0);
    EXPECT_FALSE(j1->CreatedAt.isZero());
    EXPECT_FALSE(j1->StartedAt.Valid);
    EXPECT_FALSE(j1->ResultJSON.Valid);

    auto j2 = repo.GetByID("j2");
    ASSERT_OK(j2);
    EXPECT_FALSE(j2->ProjectID.Valid);

    // The encoded keys differ from some member names: State goes out as Status, ResultJSON as
    // Result and ErrorText as Error. Optional columns become an object with String and Valid in
    // place of a JSON null.
    nlohmann::json wire = *j1;
    EXPECT_EQ(wire["ProjectID"], (nlohmann::json{{"String", "p1"}, {"Valid", true}}));
    EXPECT_EQ(wire["StartedAt"]["Valid"], false);
    EXPECT_EQ(wire["Payload"], j1->Payload);
    EXPECT_TRUE(wire["CreatedAt"].is_string());
    for (auto key : {"ID", "ProjectID", "JobType", "Status", "Payload", "Result", "Progress", "CreatedAt", "StartedAt",
                     "FinishedAt", "Error"})
        EXPECT_TRUE(wire.contains(key)) << key;
}

TEST_F(JobRepositoryTest, CreateFailuresLeaveNoRow) {
    Job repo(*db);
    // These two bytes are not valid UTF-8, which the JSON library refuses to serialize. The
    // failure comes back as an error result, before any row is inserted.
    auto badText = repo.Create("j1", std::nullopt, "qwen_design", {{"text", std::string("\xff\xfe")}});
    ASSERT_FALSE(badText);
    EXPECT_TRUE(badText.error().message().starts_with("marshal payload: ")) << badText.error().message();

    // Fails through the foreign key, so it also shows that the connection enforces such keys.
    auto noProject = repo.Create("j2", std::string("missing"), "qwen_design", nlohmann::json::object());
    ASSERT_FALSE(noProject);
    EXPECT_EQ(noProject.error().message(), "insert job: FOREIGN KEY constraint failed");

    // Counts the whole table, so it covers both refused jobs at once.
    EXPECT_EQ(db->queryRow("SELECT count(*) FROM jobs")->int64(0).value(), 0);
    auto missing = repo.GetByID("j1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Errc::not_found));
    EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST_F(JobRepositoryTest, ClaimTakesOldestQueuedJobOnce) {
    Job repo(*db);
    for (auto id : {"newer", "older", "done"}) ASSERT_OK(repo.Create(id, std::nullopt, "t", nlohmann::json::object()));
    setCreated("newer", 20);
    setCreated("older", 10);
    // The cancelled job gets the earliest time of the three. A claim that went by age alone would
    // pick it first.
    setCreated("done", 0);
    ASSERT_OK(repo.SetCancelled("done"));

    // The outer result tells whether the query worked, the inner optional whether there was a job
    // to take.
    auto first = repo.ClaimNextQueuedJob();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->ID, "older");
    EXPECT_EQ((*first)->State, "running");
    EXPECT_TRUE((*first)->StartedAt.Valid);
    // The returned job and the stored row are both checked, since the claim has to save the change
    // and not just report it.
    EXPECT_EQ(column("older", "status"), "running");
    EXPECT_NE(column("older", "started_at"), "<null>");

    auto second = repo.ClaimNextQueuedJob();
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->ID, "newer");

    // An empty queue is a success without a value, which callers must tell apart from an error.
    auto third = repo.ClaimNextQueuedJob();
    ASSERT_OK(third);
    EXPECT_FALSE(third->has_value());
    EXPECT_EQ(column("done", "status"), "cancelled");
}

// Jobs queued within one second keep first-in, first-out, whatever their ids.
TEST_F(JobRepositoryTest, JobsOfOneSecondKeepTheirInsertionOrder) {
    Job repo(*db);
    const std::vector<std::string> order = {"m", "z", "a", "k"};
    for (const auto& id : order) {
        ASSERT_OK(repo.Create(id, std::nullopt, "t", nlohmann::json::object()));
        // Equal times for all four leave insertion order as the tie-breaker. The ids are out of
        // alphabetical order, so sorting by id would show.
        setCreated(id, 5);
    }
    // An error or a missing list gives an empty vector, which then fails the comparison with the
    // expected ids.
    auto ids = [](const Result<JobList>& list) {
        std::vector<std::string> out;
        if (list && list->has_value())
            for (auto& r : **list) out.push_back(r.ID);
        return out;
    };
    // The two lists run in opposite directions: by status oldest first, as jobs are claimed, and
    // over all jobs newest first.
    EXPECT_EQ(ids(repo.ListByStatus("queued", 10)), order);
    EXPECT_EQ(ids(repo.ListAll(10)), (std::vector<std::string>{"k", "a", "z", "m"}));
    std::vector<std::string> claimed;
    // Each claim moves one job out of the queue, so the loop ends when the queue is empty or a
    // claim fails.
    for (auto next = repo.ClaimNextQueuedJob(); next && next->has_value(); next = repo.ClaimNextQueuedJob())
        claimed.push_back((*next)->ID);
    EXPECT_EQ(claimed, order);
}

TEST_F(JobRepositoryTest, StatusUpdates) {
    Job repo(*db);
    for (auto id : {"a", "b", "c", "q"}) ASSERT_OK(repo.Create(id, std::nullopt, "t", nlohmann::json::object()));

    // The failure leaves an error text behind and the next call sets progress to 42, so that
    // completing has something to overwrite: the error is cleared and progress goes to 100.
    ASSERT_OK(repo.SetFailed("a", "first try broke"));
    ASSERT_OK(repo.UpdateProgress("a", 42));
    EXPECT_EQ(column("a", "progress"), "42");
    ASSERT_OK(repo.SetCompleted("a", {{"status", "ok"}}));
    auto a = repo.GetByID("a");
    EXPECT_EQ(a->State, "completed");
    EXPECT_EQ(a->Progress, 100);
    EXPECT_FALSE(a->ErrorText.Valid);
    EXPECT_EQ(a->ResultJSON, NullString::of(R"({"status":"ok"})"));
    EXPECT_TRUE(a->FinishedAt.Valid);

    ASSERT_OK(repo.SetFailed("b", "boom"));
    EXPECT_EQ(repo.GetByID("b")->ErrorText, NullString::of("boom"));

    // Cancelling keeps an earlier error text.
    ASSERT_OK(repo.SetCancelled("b"));
    auto b = repo.GetByID("b");
    EXPECT_EQ(b->State, "cancelled");
    EXPECT_EQ(b->ErrorText, NullString::of("boom"));

    // The conditional cancel only touches a job that is still queued.
    ASSERT_OK(repo.ClaimNextQueuedJob());  // claims one of c, q
    // By now a is completed and b cancelled, so the claim took c or q. The test asks which one
    // instead of relying on the order.
    auto running = repo.ListByStatus("running", 10);
    ASSERT_TRUE(running && running->has_value());
    std::string runningID = (**running)[0].ID;
    std::string queuedID = runningID == "c" ? "q" : "c";
    // The returned flag says whether a row was changed. A job that has just been claimed keeps
    // running and yields false, which is not an error.
    EXPECT_EQ(repo.SetCancelledIfQueued(runningID).value(), false);
    EXPECT_EQ(column(runningID, "status"), "running");
    EXPECT_EQ(repo.SetCancelledIfQueued(queuedID).value(), true);
    EXPECT_EQ(column(queuedID, "status"), "cancelled");
    EXPECT_NE(column(queuedID, "finished_at"), "<null>");

    // Updates of an unknown id change nothing and succeed.
    EXPECT_OK(repo.SetFailed("nobody", "x"));
    // value() would not yield false on an error, so this shows a success that matched no row.
    EXPECT_EQ(repo.SetCancelledIfQueued("nobody").value(), false);
}

TEST_F(JobRepositoryTest, ResetStaleRunningJobsFailsOnlyRunningRows) {
    Job repo(*db);
    for (auto id : {"run", "queued", "done"}) ASSERT_OK(repo.Create(id, std::nullopt, "t", nlohmann::json::object()));
    // Plain SQL marks exactly this row as running; a claim would have gone by queue order and
    // could take the other job.
    ASSERT_OK(db->exec("UPDATE jobs SET status = 'running' WHERE id = 'run'"));
    ASSERT_OK(repo.SetCompleted("done", {{"status", "ok"}}));

    ASSERT_OK(repo.ResetStaleRunningJobs());
    auto run = repo.GetByID("run");
    EXPECT_EQ(run->State, "failed");
    EXPECT_EQ(run->ErrorText, NullString::of("Application restarted while job was running"));
    EXPECT_TRUE(run->FinishedAt.Valid);
    // A queued job must survive the reset untouched, without a finish time, so that it can still
    // run after a restart.
    EXPECT_EQ(repo.GetByID("queued")->State, "queued");
    EXPECT_FALSE(repo.GetByID("queued")->FinishedAt.Valid);
    EXPECT_EQ(repo.GetByID("done")->State, "completed");
}

TEST_F(JobRepositoryTest, ListsOrderAndLimit) {
    Job repo(*db);
    for (int i = 0; i < 6; ++i) {
        std::string id = "j" + std::to_string(i);
        ASSERT_OK(repo.Create(id, std::nullopt, "t", nlohmann::json::object()));
        setCreated(id, i);
    }
    // A gap in the middle of the queue: j0 and j2 to j5 stay queued.
    ASSERT_OK(repo.SetCancelled("j1"));

    auto all = repo.ListAll(3);
    ASSERT_TRUE(all && all->has_value());
    std::vector<std::string> ids;
    for (auto& r : **all) ids.push_back(r.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"j5", "j4", "j3"}));

    auto queued = repo.ListByStatus("queued", 3);
    ASSERT_TRUE(queued && queued->has_value());
    ids.clear();
    for (auto& r : **queued) ids.push_back(r.ID);
    // The status filter applies before the limit. If the first three rows were cut off first, j1
    // would use up a place and j3 would be missing.
    EXPECT_EQ(ids, (std::vector<std::string>{"j0", "j2", "j3"}));

    auto none = repo.ListByStatus("completed", 3);
    ASSERT_OK(none);
    // No match gives an empty optional, not an empty list.
    EXPECT_FALSE(none->has_value());
}

TEST_F(JobRepositoryTest, UnreadableRowAndMissingTableErrors) {
    Job repo(*db);
    // The table accepts a NULL payload but the reader does not, and this single row makes the
    // whole listing fail.
    ASSERT_OK(db->exec("INSERT INTO jobs (id, job_type, status, payload) VALUES ('nullpayload', 't', 'queued', NULL)"));
    auto list = repo.ListAll(10);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message().starts_with("scan job: ")) << list.error().message();
    auto claim = repo.ClaimNextQueuedJob();
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().message().starts_with("select queued job: ")) << claim.error().message();
    // A failed claim leaves no transaction open behind it.
    EXPECT_OK(db->execScript("BEGIN; COMMIT;"));

    // Without the table each call below fails with the same database message, so what differs is
    // the prefix that names the operation.
    ASSERT_OK(db->execScript("DROP TABLE jobs"));
    struct Case {
        std::string prefix;
        Error err;
    };
    // The table is built after the drop, as each entry runs its call right here and keeps just the
    // error.
    std::vector<Case> cases = {
        {"insert job: ", repo.Create("x", std::nullopt, "t", nlohmann::json::object()).error()},
        {"query jobs by status: ", repo.ListByStatus("queued", 1).error()},
        {"query all jobs: ", repo.ListAll(1).error()},
        {"select queued job: ", repo.ClaimNextQueuedJob().error()},
        {"update progress: ", repo.UpdateProgress("x", 1).error()},
        {"set completed: ", repo.SetCompleted("x", nullptr).error()},
        {"set failed: ", repo.SetFailed("x", "e").error()},
        {"set cancelled: ", repo.SetCancelled("x").error()},
        {"reset stale running jobs: ", repo.ResetStaleRunningJobs().error()},
    };
    for (auto& c : cases) EXPECT_EQ(c.err.message(), c.prefix + "no such table: jobs");
}

// Keeps the published lines in order for the test to compare. The mutex makes simultaneous calls
// append one at a time.
class RecordingLogPublisher : public JobLogPublisher {
public:
    void PublishLog(const std::string& jobID, const std::string& message) override {
        std::lock_guard lk(mu);
        lines.emplace_back(jobID, message);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> lines;
};

TEST_F(JobRepositoryTest, JobLogAppendsListsAndPublishes) {
    JobLog logs(*db);
    // Appending works with no publisher set. This line is stored but not sent to the publisher set
    // later, as the comparison below shows.
    ASSERT_OK(logs.Append("j1", "before publisher"));
    RecordingLogPublisher pub;
    // The log gets a plain pointer, so pub has to stay alive for the appends that follow.
    logs.SetPublisher(&pub);
    ASSERT_OK(logs.Append("j1", "second"));
    ASSERT_OK(logs.Append("j2", "other job"));
    ASSERT_OK(logs.Append("j1", "third"));

    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pub.lines, (Lines{{"j1", "second"}, {"j2", "other job"}, {"j1", "third"}}));

    // Of the three lines for j1 the limit keeps the first two, oldest first, and the line of j2
    // between them does not count.
    auto listed = logs.List("j1", 2);
    ASSERT_TRUE(listed && listed->has_value());
    ASSERT_EQ((*listed)->size(), 2u);
    EXPECT_EQ((**listed)[0].Message, "before publisher");
    EXPECT_EQ((**listed)[1].Message, "second");
    EXPECT_LT((**listed)[0].ID, (**listed)[1].ID);
    nlohmann::json wire = (**listed)[0];
    EXPECT_EQ(wire["JobID"], "j1");
    EXPECT_TRUE(wire["CreatedAt"].is_string());
    EXPECT_TRUE(wire.contains("ID"));

    auto none = logs.List("nobody", 500);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_OK(db->execScript("DROP TABLE job_logs"));
    auto failed = logs.Append("j1", "lost");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "insert job log: no such table: job_logs");
    // The count is still 3: a line that could not be stored is not published either.
    EXPECT_EQ(pub.lines.size(), 3u);
    EXPECT_EQ(logs.List("j1", 1).error().message(), "list job logs: no such table: job_logs");
}

}  // namespace
}  // namespace orvane::repository
