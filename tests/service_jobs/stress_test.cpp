// Many jobs queued while several threads cancel random ones and the scheduler runs them: every
// job must end in exactly one final state, run at most once, and be announced at most once.

#include <map>
#include <mutex>
#include <random>

#include "service_jobs/pipeline.h"
#include "support/testing.h"

namespace orvane::jobs::test {
namespace {

// Four threads cancel random ids while this thread enqueues 500 jobs and the scheduler runs them.
// After all rows are final and the threads have ended, the recorded events, the handler's run
// counts and the stored rows are compared job by job. Which jobs get cancelled differs between
// runs, so the checks hold for each possible outcome instead of expecting fixed totals.
TEST(JobStressTest, QueueCancelAndRunConcurrently) {
    testing::TempDir dir;
    Pipeline p(dir.file("voice_cloner.db"));
    p.attachPublisher();
    // Any move out of a final state is recorded by the database itself.
    ASSERT_TRUE(p.db->execScript(R"(
        CREATE TABLE final_moves (job_id TEXT, old_status TEXT, new_status TEXT);
        CREATE TRIGGER guard_final AFTER UPDATE OF status ON jobs
        WHEN OLD.status IN ('completed', 'failed', 'cancelled')
        BEGIN INSERT INTO final_moves VALUES (OLD.id, OLD.status, NEW.status); END;)"));

    // Guards runs while the handler writes to it. The checks at the end read the map without the
    // lock, which works because p.stop() comes first.
    std::mutex mu;
    std::map<std::string, int> runs;
    FuncHandler h("fast", true, [&](const Context& ctx, JobContext& jc, const Job& job) -> Status {
        {
            std::lock_guard lk(mu);
            ++runs[job.ID];
        }
        jc.PublishProgress(job.ID, 50, "half");
        std::this_thread::yield();
        // A cancel that arrived during the run comes back as this status. Otherwise the handler
        // has no way to fail, which is why "failed" is ruled out below.
        return ctx.check();
    });
    p.addHandler(&h);
    p.start();

    constexpr int kJobs = 500;
    std::vector<std::string> ids;
    // Enqueuing appends to ids while the cancellers index into it. A push_back may move the
    // strings, so both sides take this lock.
    std::mutex idsMu;
    std::atomic<bool> stop{false};
    std::atomic<int> cancelCalls{0};
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 4; ++t) {
        cancellers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(1234 + t));
            while (!stop) {
                std::string id;
                {
                    std::lock_guard lk(idsMu);
                    // The empty check must come first: size() - 1 on an empty vector would wrap to
                    // the largest size_t. The id is copied, so the lock is not held during the
                    // cancel.
                    if (!ids.empty()) id = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
                }
                if (!id.empty()) {
                    // Every id exists, so a cancel never fails.
                    auto r = p.queue->Cancel(id);
                    EXPECT_OK(r) << r.error().message();
                    ++cancelCalls;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    for (int i = 0; i < kJobs; ++i) {
        auto id = p.queue->Enqueue(std::nullopt, "fast", {{"n", i}});
        ASSERT_OK(id) << id.error().message();
        std::lock_guard lk(idsMu);
        ids.push_back(*id);
    }
    bool allFinal = eventually(
        [&] {
            auto n = p.db->queryRow("SELECT count(*) FROM jobs WHERE status IN ('completed', 'failed', 'cancelled')");
            return n && n->int64(0).value_or(0) == kJobs;
        },
        std::chrono::seconds(100));
    stop = true;
    // The threads are joined before allFinal is asserted. A failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would end the whole program.
    for (auto& t : cancellers) t.join();
    p.stop();
    ASSERT_TRUE(allFinal);

    auto moves = p.db->queryRow("SELECT count(*) FROM final_moves");
    // The trigger adds a row for an update of the status column on a finished job, even one that
    // writes the same status again.
    EXPECT_EQ(moves->int64(0).value(), 0) << "a job left its final state";
    EXPECT_EQ(p.db->queryRow("SELECT count(*) FROM jobs")->int64(0).value(), kJobs);

    // Per job: what was announced and what was stored.
    std::map<std::string, std::vector<std::string>> terminal;
    std::map<std::string, int> started;
    for (auto& [channel, e] : p.emitter.events()) {
        auto type = e.value("type", "");
        auto id = e.value("job_id", "");
        if (type == "job_completed" || type == "job_failed" || type == "job_cancelled")
            terminal[id].push_back(e.value("status", ""));
        if (type == "job_started") ++started[id];
    }
    int completed = 0, cancelledQueued = 0, cancelledRunning = 0;
    for (auto& id : ids) {
        SCOPED_TRACE(id);
        auto row = p.jobRepo->GetByID(id);
        ASSERT_OK(row);
        // A job without an entry reads as 0, since operator[] inserts the default value.
        EXPECT_LE(runs[id], 1);
        EXPECT_LE(started[id], 1);
        ASSERT_LE(terminal[id].size(), 1u);
        EXPECT_NE(row->State, "failed");
        // An empty list means that no final event was published. Cancelling a queued job only
        // writes a log line, so its row is the only place that shows the outcome.
        if (terminal[id].empty()) {
            // Cancelled while still queued: the worker never saw it.
            EXPECT_EQ(row->State, "cancelled");
            EXPECT_EQ(started[id], 0);
            EXPECT_EQ(runs[id], 0);
            ++cancelledQueued;
        } else {
            EXPECT_EQ(row->State, terminal[id][0]);
            EXPECT_EQ(started[id], 1);
            if (row->State == "completed") {
                ++completed;
                EXPECT_EQ(runs[id], 1);
            } else {
                // The run count is left open here: the cancel may have come before the handler was
                // entered or during it.
                ++cancelledRunning;
            }
        }
    }
    EXPECT_FALSE(p.controls.Cancel(ids.front()));
    ::testing::Test::RecordProperty("cancel_calls", cancelCalls.load());
    ::testing::Test::RecordProperty("completed", completed);
    ::testing::Test::RecordProperty("cancelled_queued", cancelledQueued);
    ::testing::Test::RecordProperty("cancelled_running", cancelledRunning);
    std::printf("cancel calls %d, completed %d, cancelled while queued %d, cancelled by the worker %d\n",
                cancelCalls.load(), completed, cancelledQueued, cancelledRunning);
}

}  // namespace
}  // namespace orvane::jobs::test
