// The queue's operations as the front-end calls them.

#include <filesystem>
#include <latch>

#include "jobs/handlers/speech_scratch.h"
#include "service_jobs/pipeline.h"
#include "support/testing.h"
#include "system/environment.h"

namespace orvane::jobs::test {
namespace {

class QueueTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    Pipeline p{dir.file("voice_cloner.db")};

    void SetUp() override {
        p.attachPublisher();
        ASSERT_TRUE(p.db->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'Voices', 'p1')"));
    }
    int logCount(const std::string& id) {
        return static_cast<int>(
            p.db->queryRow("SELECT count(*) FROM job_logs WHERE job_id = ?", {id})->int64(0).value());
    }
};

TEST_F(QueueTest, GenerationRequestsBecomeQueuedJobs) {
    auto clone = p.queue->Qwen("p1", "Intro", "Hello there", {}, {{"language", "en"}, {"temperature", 0.7}});
    ASSERT_OK(clone) << clone.error().message();
    EXPECT_EQ(clone->size(), 36u);
    auto design = p.queue->QwenDesign("p1", "Narrator", "Once upon", {{"instruct", "warm"}});
    ASSERT_OK(design);
    auto custom = p.queue->QwenCustom("p1", "Ad", "Buy now", {{"timbre", "Vivian"}});
    ASSERT_OK(custom);

    // The log line goes out before the creation event, which has no progress key.
    EXPECT_EQ(p.eventsOf(*clone),
              (std::vector<std::string>{logEvent("Job created and queued"), "job_created|queued||Job queued"}));
    auto raw = p.emitter.events()[1].second;
    EXPECT_EQ(raw, (nlohmann::json{
                       {"type", "job_created"}, {"job_id", *clone}, {"status", "queued"}, {"message", "Job queued"}}));

    struct Expect {
        std::string id, type;
        nlohmann::json payload;
    };
    std::vector<Expect> expected = {
        {*clone,
         "qwen_generate",
         {{"title", "Intro"},
          {"text", "Hello there"},
          {"speaker_wavs", nlohmann::json::array()},
          {"settings", {{"language", "en"}, {"temperature", 0.7}}}}},
        {*design, "qwen_design", {{"title", "Narrator"}, {"text", "Once upon"}, {"settings", {{"instruct", "warm"}}}}},
        {*custom, "qwen_custom", {{"title", "Ad"}, {"text", "Buy now"}, {"settings", {{"timbre", "Vivian"}}}}},
    };
    for (auto& e : expected) {
        auto row = p.jobRepo->GetByID(e.id);
        ASSERT_OK(row);
        EXPECT_EQ(row->JobType, e.type);
        EXPECT_EQ(row->State, "queued");
        EXPECT_EQ(row->Progress, 0);
        EXPECT_EQ(row->ProjectID, NullString::of("p1"));
        EXPECT_EQ(nlohmann::json::parse(row->Payload), e.payload);
    }
    auto listed = p.queue->ListJobs("");
    ASSERT_TRUE(listed && listed->has_value());
    EXPECT_EQ((*listed)->size(), 3u);

    auto withWavs = p.queue->Qwen("p1", "T", "x", {"/a.wav", "/b.wav"}, nlohmann::json::object());
    ASSERT_OK(withWavs);
    EXPECT_EQ(nlohmann::json::parse(p.jobRepo->GetByID(*withWavs)->Payload)["speaker_wavs"],
              (nlohmann::json{"/a.wav", "/b.wav"}));
}

TEST_F(QueueTest, FailedInsertLeavesNothingBehind) {
    // The project id is passed on even when empty; no such project exists.
    auto r = p.queue->QwenDesign("", "t", "x", nlohmann::json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "insert job: FOREIGN KEY constraint failed");
    auto bad = p.queue->Enqueue(std::nullopt, "qwen_design", {{"text", std::string("\xc3")}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("marshal payload: "));
    EXPECT_TRUE(p.emitter.events().empty());
    EXPECT_EQ(p.db->queryRow("SELECT count(*) FROM jobs")->int64(0).value(), 0);
    EXPECT_EQ(p.db->queryRow("SELECT count(*) FROM job_logs")->int64(0).value(), 0);
}

TEST_F(QueueTest, CancelOfFinishedOrUnknownJobs) {
    for (std::string final : {"completed", "failed", "cancelled"}) {
        SCOPED_TRACE(final);
        auto id = p.queue->QwenDesign("p1", "t", "x", nlohmann::json::object());
        ASSERT_OK(id);
        ASSERT_TRUE(
            p.db->exec("UPDATE jobs SET status = ?, finished_at = '2025-01-01 10:00:00' WHERE id = ?", {final, *id}));
        auto before = p.jobRepo->GetByID(*id);
        int lines = logCount(*id);

        ASSERT_TRUE(p.queue->CancelJob(*id));
        auto after = p.jobRepo->GetByID(*id);
        EXPECT_EQ(after->State, final);
        EXPECT_EQ(after->FinishedAt, before->FinishedAt);
        EXPECT_EQ(logCount(*id), lines + 1);
        auto events = p.eventsOf(*id);
        EXPECT_EQ(events.back(), logEvent("Job cancelled by user"));
    }

    p.emitter.clear();
    auto missing = p.queue->CancelJob("00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Errc::not_found));
    EXPECT_EQ(logCount("00000000-0000-4000-8000-000000000000"), 0);
    EXPECT_TRUE(p.emitter.events().empty());
}

TEST_F(QueueTest, ListJobsAndLogsLimitsAndOrder) {
    // 205 jobs with distinct creation times; every third one completed.
    std::vector<std::string> ids;
    for (int i = 0; i < 205; ++i) {
        auto id = p.queue->Enqueue(std::nullopt, "qwen_design", nlohmann::json::object());
        ASSERT_OK(id);
        ids.push_back(*id);
    }
    ASSERT_TRUE(p.db->execScript(
        "UPDATE jobs SET created_at = datetime('2025-01-01', '+' || (SELECT count(*) FROM jobs j2 WHERE j2.rowid < jobs.rowid) || ' minutes')"));
    ASSERT_TRUE(p.db->execScript("UPDATE jobs SET status = 'completed' WHERE rowid % 3 = 0"));

    auto all = p.queue->ListJobs("");
    ASSERT_TRUE(all && all->has_value());
    ASSERT_EQ((*all)->size(), 200u);
    EXPECT_EQ((**all)[0].ID, ids[204]);
    EXPECT_EQ((**all)[199].ID, ids[5]);

    auto queued = p.queue->ListJobs("queued");
    ASSERT_TRUE(queued && queued->has_value());
    EXPECT_EQ((*queued)->size(), 205u - 205u / 3);
    for (size_t i = 1; i < (*queued)->size(); ++i) EXPECT_LT((**queued)[i - 1].CreatedAt, (**queued)[i].CreatedAt);
    EXPECT_EQ((**queued)[0].ID, ids[0]);

    auto none = p.queue->ListJobs("running");
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    // 600 lines: the newest 500 after a line that says what was left out.
    for (int i = 0; i < 599; ++i) ASSERT_TRUE(p.jobLogRepo->Append(ids[7], "line " + std::to_string(i)));
    auto logs = p.queue->GetJobLogs(ids[7]);
    ASSERT_TRUE(logs && logs->has_value());
    ASSERT_EQ((*logs)->size(), 501u);
    EXPECT_EQ((**logs)[0].Message, "... 100 earlier lines left out");
    EXPECT_EQ((**logs)[1].Message, "line 99");
    EXPECT_EQ((**logs)[500].Message, "line 598");
    EXPECT_FALSE(p.queue->GetJobLogs("nobody")->has_value());
}

struct LogTailCase {
    int lines;          // of the job, the last one "Audio saved"
    std::string first;  // the first line returned
    std::size_t size;
};

// A long job's log ends with what matters (its failure, where its audio went): the newest 500
// lines come back, oldest first, after a line saying how many were left out. Another job's
// lines written in between count for neither.
TEST_F(QueueTest, JobLogsAreTheNewestLines) {
    std::vector<LogTailCase> cases = {{2, "line 1", 2},
                                      {500, "line 1", 500},
                                      {501, "... 1 earlier line left out", 501},
                                      {2000, "... 1500 earlier lines left out", 501}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string job = "job-" + std::to_string(c.lines), other = job + "-other";
        for (int i = 1; i < c.lines; ++i) {
            ASSERT_TRUE(p.jobLogRepo->Append(job, "line " + std::to_string(i)));
            ASSERT_TRUE(p.jobLogRepo->Append(other, "other " + std::to_string(i)));
        }
        ASSERT_TRUE(p.jobLogRepo->Append(job, "Audio saved"));
        auto logs = p.queue->GetJobLogs(job);
        ASSERT_TRUE(logs && logs->has_value());
        auto& got = **logs;
        ASSERT_EQ(got.size(), c.size);
        EXPECT_EQ(got.front().Message, c.first);
        EXPECT_EQ(got.back().Message, "Audio saved");
        EXPECT_EQ(got[got.size() - 2].Message, "line " + std::to_string(c.lines - 1));
        for (std::size_t i = 1; i < got.size(); ++i) {
            EXPECT_EQ(got[i].JobID, job);
            if (i > 1) {
                EXPECT_LT(got[i - 1].ID, got[i].ID);
            }
        }
        // The line of the left-out note is no stored line.
        if (c.lines > 500) {
            EXPECT_EQ(got.front().ID, 0);
        }
        nlohmann::json sent = got.front();
        EXPECT_EQ(sent["JobID"], job);
        EXPECT_TRUE(sent["CreatedAt"].is_string());
    }
}

// A failed job is retried once: its retry takes the chunks it finished, so a second retry would
// start from nothing. A second call, after a restart or at the same moment, is refused naming
// the first retry; a retry that did not come about does not count.
TEST_F(QueueTest, AJobIsRetriedOnce) {
    std::string scratch = dir.file("scratch");
    auto adopt = [&scratch](const std::string& from, const std::string& to) {
        return handlers::adoptScratch(scratch, from, to);
    };
    auto chunkOf = [&scratch](const std::string& id) { return joinPath(scratch, id, "chunk.wav"); };
    auto failedJob = [&]() -> std::string {
        auto id = p.queue->QwenDesign("p1", "t", "a long text", nlohmann::json::object());
        EXPECT_OK(id);
        EXPECT_TRUE(p.db->exec("UPDATE jobs SET status = 'failed' WHERE id = ?", {*id}));
        std::filesystem::create_directories(joinPath(scratch, *id));
        testing::writeFile(chunkOf(*id), "RIFF");
        return *id;
    };
    auto jobCount = [this] { return p.db->queryRow("SELECT count(*) FROM jobs")->int64(0).value(); };
    auto refusal = [](const std::string& id, const std::string& retry) {
        return fmt::format("job {} was already retried as {}", id, retry);
    };

    std::string id = failedJob();
    auto first = p.queue->RetryJob(id, adopt);
    ASSERT_OK(first);
    EXPECT_TRUE(std::filesystem::exists(chunkOf(*first)));
    auto count = jobCount();
    auto again = p.queue->RetryJob(id, adopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), refusal(id, *first));
    EXPECT_EQ(jobCount(), count);
    EXPECT_TRUE(std::filesystem::exists(chunkOf(*first))) << "the chunks stay with the first retry";
    {
        // A restart: a new queue on the reopened file.
        Pipeline restarted{dir.file("voice_cloner.db")};
        auto later = restarted.queue->RetryJob(id, adopt);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message(), refusal(id, *first));
    }

    // Two at once, many times over: one wins, the other names it.
    for (int round = 0; round < 20; ++round) {
        std::string job = failedJob();
        count = jobCount();
        std::latch go(2);
        Result<std::string> r[2];
        std::vector<std::thread> callers;
        for (auto& result : r)
            callers.emplace_back([&] {
                go.arrive_and_wait();
                result = p.queue->RetryJob(job, adopt);
            });
        for (auto& t : callers) t.join();
        ASSERT_NE(bool(r[0]), bool(r[1])) << "round " << round;
        const auto& won = r[0] ? r[0] : r[1];
        const auto& lost = r[0] ? r[1] : r[0];
        EXPECT_EQ(lost.error().message(), refusal(job, *won));
        EXPECT_EQ(jobCount(), count + 1);
        EXPECT_TRUE(std::filesystem::exists(chunkOf(*won)));
    }

    // Chunks that could not be handed over: no retry came about, and the next attempt is one.
    std::string stuck = failedJob();
    auto broken = p.queue->RetryJob(stuck, [](const std::string&, const std::string&) -> Status {
        return fail("take over chunks: no space left on device");
    });
    EXPECT_ERROR(broken, "no space left on device");
    // A new job that could not be stored: the chunks go back to the failed job.
    ASSERT_TRUE(p.db->execScript(
        "CREATE TEMP TRIGGER refuse_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_ERROR(p.queue->RetryJob(stuck, adopt), "insert job: disk full");
    EXPECT_TRUE(std::filesystem::exists(chunkOf(stuck)));
    ASSERT_TRUE(p.db->execScript("DROP TRIGGER refuse_jobs"));
    auto retried = p.queue->RetryJob(stuck, adopt);
    ASSERT_OK(retried);
    EXPECT_TRUE(std::filesystem::exists(chunkOf(*retried)));

    // A retry made before retries were recorded left its log line, which counts.
    std::string old = failedJob();
    ASSERT_TRUE(p.jobLogRepo->Append(old, "Retried as job 3d1f0c2e-0000-4000-8000-000000000001"));
    auto refused = p.queue->RetryJob(old, adopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal(old, "3d1f0c2e-0000-4000-8000-000000000001"));
}

}  // namespace
}  // namespace orvane::jobs::test
