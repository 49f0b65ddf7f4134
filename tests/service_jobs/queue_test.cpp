// The queue's operations as the front-end calls them.

#include "service_jobs/pipeline.h"
#include "support/testing.h"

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

    for (int i = 0; i < 599; ++i) ASSERT_TRUE(p.jobLogRepo->Append(ids[7], "line " + std::to_string(i)));
    auto logs = p.queue->GetJobLogs(ids[7]);
    ASSERT_TRUE(logs && logs->has_value());
    ASSERT_EQ((*logs)->size(), 500u);
    EXPECT_EQ((**logs)[0].Message, "Job created and queued");
    EXPECT_EQ((**logs)[1].Message, "line 0");
    EXPECT_EQ((**logs)[499].Message, "line 498");
    EXPECT_FALSE(p.queue->GetJobLogs("nobody")->has_value());
}

}  // namespace
}  // namespace orvane::jobs::test
