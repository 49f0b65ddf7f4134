// The ordered event sequences a job produces, from the queue through the scheduler and worker to
// its final state, with the real publisher on a real database file.

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service_jobs/pipeline.h"
#include "support/testing.h"

namespace orvane::jobs::test {
namespace {

// The first nine events of a job whose handler needs the GPU, in order. Entries that are not log
// lines read type|status|progress|message, and a key the event lacks leaves its field empty, as
// the progress does here. Tests append the rest or cut the list short.
std::vector<std::string> kStartedWithGPU(const std::string& id) {
    return {logEvent("Job created and queued"),          "job_created|queued||Job queued",
            logEvent("Job claimed by scheduler"),        logEvent("Worker 1 started job " + id),
            "job_started|running||Worker 1 started job", logEvent("Waiting for GPU lock"),
            "job_progress|running||Waiting for GPU",     logEvent("GPU lock acquired"),
            "job_progress|running||GPU acquired"};
}

// The first list is taken by value, so appending to it leaves the caller's list as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These two come after the event that announces the outcome. The progress event carries neither a
// status nor a progress value, hence the three bars in a row.
const std::vector<std::string> kReleased = {logEvent("GPU lock released"), "job_progress|||GPU released"};

// Gives each test its own directory, database and pipeline. The directory is declared first, so it
// is destroyed last and outlives the pipeline whose database file lies in it. Tests either call
// p.start() and poll for results, or call p.build() and drive the scheduler themselves with
// tick().
class WorkerEventsTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    Pipeline p{dir.file("voice_cloner.db")};

    void SetUp() override { p.attachPublisher(); }

    // The user's cancel line is written by the caller's thread and may come after the worker's
    // last event, so it does not count as the end.
    bool endsReleased(const std::string& id) {
        // Works on the list returned for this job and drops the user's line before looking at the
        // last entry. An empty list, for a job without events so far, counts as not finished.
        auto ev = p.eventsOf(id);
        std::erase(ev, logEvent("Job cancelled by user"));
        return !ev.empty() && ev.back() == "job_progress|||GPU released";
    }
};

// One handler behaviour with the events and the row it must lead to. The tail is compared exactly,
// after the common start from kStartedWithGPU.
struct OutcomeCase {
    std::string name;
    FuncHandler::Body body;
    bool cancelWhileRunning;
    std::vector<std::string> tail;  // after "GPU acquired"
    std::string status;
    std::string storedError;  // "<null>" when none
};

TEST_F(WorkerEventsTest, OutcomeSequences) {
    // Set by the cancelled case's handler and polled by the test, which run on different threads.
    std::atomic<bool> entered{false};
    std::vector<OutcomeCase> cases = {
        {"success",
         [](const Context&, JobContext& jc, const Job& job) -> Status {
             jc.PublishProgress(job.ID, 50, "halfway");
             (void)jc.JobLogRepo.Append(job.ID, "handler step");
             return {};
         },
         false,
         concat({"job_progress|running|50|halfway", logEvent("handler step"), logEvent("Job completed"),
                 "job_completed|completed|100|Job completed"},
                kReleased),
         "completed", "<null>"},
        {"handler error",
         [](const Context&, JobContext& jc, const Job& job) -> Status {
             jc.PublishProgress(job.ID, 40, "working");
             return fail("qwen not ready");
         },
         false,
         concat({"job_progress|running|40|working", logEvent("Job failed: qwen not ready"),
                 "job_failed|failed||qwen not ready"},
                kReleased),
         "failed", "qwen not ready"},
        {"handler throws",
         [](const Context&, JobContext&, const Job&) -> Status { throw std::runtime_error("voice table corrupt"); },
         false,
         concat({logEvent("Job failed: voice table corrupt"), "job_failed|failed||voice table corrupt"}, kReleased),
         "failed", "voice table corrupt"},
        // Whatever the handler returns once its context was cancelled, the job counts as cancelled.
        {"cancelled while running",
         [&entered](const Context& ctx, JobContext&, const Job&) -> Status {
             entered = true;
             ctx.wait();
             // An unrelated error on purpose: its text must show up neither in the events nor in
             // the stored error of the cancelled job.
             return fail("connection reset by peer");
         },
         true, concat({logEvent("Job cancelled"), "job_cancelled|cancelled||Job cancelled"}, kReleased), "cancelled",
         "<null>"},
    };

    // The pipeline is given plain pointers to the handlers. Holding them through unique_ptr keeps
    // their addresses fixed when the vector grows, and they are read again below for their call
    // counts.
    std::vector<std::unique_ptr<FuncHandler>> handlers;
    for (size_t i = 0; i < cases.size(); ++i) {
        handlers.push_back(std::make_unique<FuncHandler>("case" + std::to_string(i), true, cases[i].body));
        p.addHandler(handlers.back().get());
    }
    p.start();

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto id = p.queue->Enqueue(std::nullopt, "case" + std::to_string(i), {{"text", "hello"}});
        ASSERT_OK(id) << id.error().message();
        if (c.cancelWhileRunning) {
            // Without this wait the cancel could arrive while the job is still queued or waiting
            // for the GPU, and both of those give other event sequences.
            ASSERT_TRUE(eventually([&] { return entered.load(); }));
            ASSERT_TRUE(p.queue->Cancel(*id));
        }
        // Waiting for a final row would be too early, as the lock is released after the outcome is
        // stored and announced, and the expected tail includes those last two events.
        ASSERT_TRUE(eventually([&] { return endsReleased(*id); }));

        auto events = p.eventsOf(*id);
        if (c.cancelWhileRunning) {
            // The user's line comes from the caller's thread and may land anywhere after the request.
            auto userLine = std::find(events.begin(), events.end(), logEvent("Job cancelled by user"));
            ASSERT_NE(userLine, events.end());
            events.erase(userLine);
        }
        EXPECT_EQ(events, concat(kStartedWithGPU(*id), c.tail));
        auto row = p.jobRepo->GetByID(*id);
        ASSERT_OK(row);
        EXPECT_EQ(row->State, c.status);
        EXPECT_EQ(row->ErrorText.Valid ? row->ErrorText.String : "<null>", c.storedError);
        EXPECT_TRUE(row->FinishedAt.Valid);
        if (c.status == "completed") {
            // The handler returns only a status, yet a completed row holds this JSON as its
            // result. The progress is 100 although the handler last reported 50.
            EXPECT_EQ(row->ResultJSON, NullString::of(R"({"status":"ok"})"));
            EXPECT_EQ(row->Progress, 100);
        }
        EXPECT_EQ(handlers[i]->calls.load(), 1);
        // Cancel returns false when no running job is registered under the id, so true here would
        // mean that the worker had kept its entry.
        EXPECT_FALSE(p.controls.Cancel(*id)) << "cancel entry left behind";
    }
    // The lock went back every time: it can be taken at once.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(30));
    EXPECT_OK(p.gpu.Acquire(ctx));
    cancel();
}

// A page that reloads the job when it hears the outcome must read that outcome from the row.
TEST_F(WorkerEventsTest, OutcomeIsStoredBeforeItIsAnnounced) {
    // Reads the job's row from inside Emit, at the moment the outcome is announced, and keeps the
    // state it found. If the event went out before the row was written, the state kept would still
    // be "running".
    struct RowReader : EventEmitter {
        repository::Job* jobs = nullptr;
        std::mutex mu;
        std::map<std::string, std::string> stateAtEvent;  // by event type
        void Emit(const std::string&, const nlohmann::json& e) override {
            std::string type = e.value("type", "");
            if (type != "job_completed" && type != "job_failed") return;
            auto row = jobs->GetByID(e.value("job_id", ""));
            std::lock_guard lk(mu);
            // A failed read stores its error text instead of a state, so the comparison at the end
            // fails and shows the reason.
            stateAtEvent[type] = row ? row->State : row.error().message();
        }
    } reader;
    reader.jobs = p.jobRepo.get();
    FrontendPublisher publisher{&reader};
    // Replaces the publisher attached in SetUp, so the events go to the reader. It is done before
    // p.start(), while no job is running.
    p.jc.SetPublisher(&publisher);
    FuncHandler ok("ok", true, [](const Context&, JobContext&, const Job&) -> Status { return {}; });
    FuncHandler bad("bad", true, [](const Context&, JobContext&, const Job&) -> Status { return fail("no"); });
    p.addHandler(&ok);
    p.addHandler(&bad);
    // The scheduler thread uses the locals above: it ends before they do.
    struct StopFirst {
        Pipeline& p;
        // Locals are destroyed in reverse order, so this runs before the handlers, the publisher
        // and the reader go away. It also covers an ASSERT that leaves the test early.
        ~StopFirst() { p.stop(); }
    } stopFirst{p};
    p.start();
    for (const char* type : {"ok", "bad"}) {
        auto id = p.queue->Enqueue(std::nullopt, type, {{"text", "t"}});
        ASSERT_OK(id);
        ASSERT_TRUE(eventually([&] { return p.isFinal(*id); }));
    }
    // A final row does not mean that the event has been sent, since the row is written first. This
    // second wait closes that gap; the map has two keys once both outcomes were heard.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(reader.mu);
        return reader.stateAtEvent.size() == 2;
    }));
    std::lock_guard lk(reader.mu);
    EXPECT_EQ(reader.stateAtEvent["job_completed"], "completed");
    EXPECT_EQ(reader.stateAtEvent["job_failed"], "failed");
}

// The test holds the GPU lock itself, so the job gets as far as waiting for it and stays there
// until the cancel.
TEST_F(WorkerEventsTest, CancelWhileWaitingForGPU) {
    FuncHandler h("gen", true, [](const Context&, JobContext&, const Job&) -> Status { return {}; });
    p.addHandler(&h);
    ASSERT_OK(p.gpu.Acquire(Context::background()));  // held elsewhere
    p.start();

    auto id = p.queue->Enqueue(std::nullopt, "gen", nlohmann::json::object());
    ASSERT_OK(id);
    ASSERT_TRUE(eventually([&] {
        auto ev = p.eventsOf(*id);
        return !ev.empty() && ev.back() == "job_progress|running||Waiting for GPU";
    }));
    ASSERT_TRUE(p.queue->Cancel(*id));
    ASSERT_TRUE(eventually([&] { return p.isFinal(*id); }));
    // The worker may still be finishing when the row is already final. Once Cancel finds no entry
    // for the id, the worker has dropped the job, and the events can be compared.
    ASSERT_TRUE(eventually([&] { return !p.controls.Cancel(*id); }));

    auto events = p.eventsOf(*id);
    events.erase(std::find(events.begin(), events.end(), logEvent("Job cancelled by user")));
    auto expected = kStartedWithGPU(*id);
    // Keeps the seven entries up to "Waiting for GPU" and drops the two that report the lock as
    // acquired. As the comparison is exact, it also shows that no release is reported for a lock
    // the job never got.
    expected.resize(7);
    expected.push_back(logEvent("Job cancelled while waiting for GPU"));
    expected.push_back("job_cancelled|cancelled||Job cancelled");
    EXPECT_EQ(events, expected);
    EXPECT_EQ(p.status(*id), "cancelled");
    EXPECT_EQ(h.calls.load(), 0);
    // Returns the token the test took; the job never held it.
    p.gpu.Release();
}

// Only built, not started: no loop can claim the job before the cancel, so the order of steps is
// fixed.
TEST_F(WorkerEventsTest, CancelOfQueuedJobNeverReachesTheWorker) {
    FuncHandler h("gen", true, [](const Context&, JobContext&, const Job&) -> Status { return {}; });
    p.addHandler(&h);
    p.build();

    auto id = p.queue->Enqueue(std::nullopt, "gen", nlohmann::json::object());
    ASSERT_OK(id);
    ASSERT_TRUE(p.queue->Cancel(*id));
    // No "job_cancelled" event appears: for a queued job the queue finishes the row itself and
    // only the log line goes out.
    EXPECT_EQ(p.eventsOf(*id),
              (std::vector<std::string>{logEvent("Job created and queued"), "job_created|queued||Job queued",
                                        logEvent("Job cancelled by user")}));
    auto row = p.jobRepo->GetByID(*id);
    EXPECT_EQ(row->State, "cancelled");
    EXPECT_TRUE(row->FinishedAt.Valid);
    // False means that the tick found nothing to run, as a cancelled row is no longer queued.
    EXPECT_FALSE(p.scheduler->tick(Context::background()));
    EXPECT_EQ(h.calls.load(), 0);
}

// Each tick runs on this thread and returns when its job is done, so rows and events can be
// checked straight away without polling.
TEST_F(WorkerEventsTest, JobsThatNeverReachAHandler) {
    FuncHandler h("gen", true, [](const Context&, JobContext&, const Job&) -> Status { return {}; });
    p.addHandler(&h);
    p.build();

    // Unknown type: no "job_started", lower-case stored error, capitalised event and log line.
    auto id = p.queue->Enqueue(std::nullopt, "tts_v9", nlohmann::json::object());
    ASSERT_OK(id);
    // The tick returns true because a job was claimed, even though that job failed.
    EXPECT_TRUE(p.scheduler->tick(Context::background()));
    EXPECT_EQ(p.eventsOf(*id),
              (std::vector<std::string>{logEvent("Job created and queued"), "job_created|queued||Job queued",
                                        logEvent("Job claimed by scheduler"), logEvent("Unknown job type: tts_v9"),
                                        "job_failed|failed||Unknown job type: tts_v9"}));
    auto row = p.jobRepo->GetByID(*id);
    EXPECT_EQ(row->State, "failed");
    EXPECT_EQ(row->ErrorText, NullString::of("unknown job type: tts_v9"));

    // Stored payloads that are not JSON objects fail their job; the next job still runs.
    for (std::string bad : {"{not json", "[1,2]", "null", "\"just text\""}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(
            p.db->exec("INSERT INTO jobs (id, job_type, status, payload) VALUES ('bad', 'gen', 'queued', ?)", {bad}));
        EXPECT_TRUE(p.scheduler->tick(Context::background()));
        auto bad_row = p.jobRepo->GetByID("bad");
        EXPECT_EQ(bad_row->State, "failed");
        ASSERT_TRUE(bad_row->ErrorText.Valid);
        EXPECT_TRUE(bad_row->ErrorText.String.starts_with("unmarshal job payload: ")) << bad_row->ErrorText.String;
        auto events = p.eventsOf("bad");
        // The row was inserted directly, past the queue, so the two creation entries are missing.
        // There is no "job_started" either, as the job fails before a handler is entered.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], logEvent("Job claimed by scheduler"));
        EXPECT_EQ(events[1], logEvent("Invalid payload: " + bad_row->ErrorText.String));
        // The next round inserts the same id and again expects exactly two events, so both the row
        // and the recorded events must go.
        ASSERT_TRUE(p.db->exec("DELETE FROM jobs WHERE id = 'bad'"));
        p.emitter.clear();
    }
    EXPECT_EQ(h.calls.load(), 0);

    // An empty stored payload is an empty object: the handler runs and decides.
    ASSERT_TRUE(p.db->exec("INSERT INTO jobs (id, job_type, status, payload) VALUES ('empty', 'gen', 'queued', '')"));
    EXPECT_TRUE(p.scheduler->tick(Context::background()));
    EXPECT_EQ(h.calls.load(), 1);
    EXPECT_EQ(p.status("empty"), "completed");
}

TEST_F(WorkerEventsTest, HandlerWithoutGPUNeedSkipsTheLock) {
    FuncHandler h("cpu", false, [](const Context&, JobContext&, const Job&) -> Status { return {}; });
    p.addHandler(&h);
    // The lock stays taken while the tick runs on this thread. If the worker asked for it, the
    // tick would not return.
    ASSERT_OK(p.gpu.Acquire(Context::background()));  // would block a GPU job for ever
    p.build();
    auto id = p.queue->Enqueue(std::nullopt, "cpu", nlohmann::json::object());
    ASSERT_OK(id);
    EXPECT_TRUE(p.scheduler->tick(Context::background()));
    // Compared with a GPU job, the four entries about waiting for and getting the lock are
    // missing, and so are the two about its release.
    EXPECT_EQ(p.eventsOf(*id),
              (std::vector<std::string>{logEvent("Job created and queued"), "job_created|queued||Job queued",
                                        logEvent("Job claimed by scheduler"), logEvent("Worker 1 started job " + *id),
                                        "job_started|running||Worker 1 started job", logEvent("Job completed"),
                                        "job_completed|completed|100|Job completed"}));
}

// Queued jobs run one at a time, back to back: the second starts only after the first has
// released the lock, and the scheduler survives a throwing handler.
TEST_F(WorkerEventsTest, JobsRunOneAtATimeInOrder) {
    // The number of handler calls running now, and the highest number seen at once.
    std::atomic<int> inside{0}, maxInside{0};
    FuncHandler h("gen", true, [&](const Context&, JobContext&, const Job& job) -> Status {
        int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop ends once the maximum is at least now. With now = 2 and seen = 1 it stores
        // 2; with seen = 2 it does nothing.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        // Keeps the handler busy long enough for a second one to overlap with it if jobs were run
        // in parallel.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Must come before the throw. Otherwise the second job would leave the count at 1, and the
        // third would be recorded as two at once.
        --inside;
        if (job.Payload.value("throw", false)) throw std::runtime_error("bad");
        return {};
    });
    p.addHandler(&h);
    p.start();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        // Only the second job throws, so two more have to run after the exception.
        auto id = p.queue->Enqueue(std::nullopt, "gen", {{"throw", i == 1}});
        ASSERT_OK(id);
        ids.push_back(*id);
    }
    for (auto& id : ids) ASSERT_TRUE(eventually([&] { return endsReleased(id); })) << id;
    EXPECT_EQ(maxInside.load(), 1);

    // Across jobs, a job starts only after the one before has finished completely.
    std::vector<std::string> order;
    for (auto& [channel, e] : p.emitter.events()) {
        auto type = e.value("type", "");
        if (type == "job_started") order.push_back("start " + e.value("job_id", ""));
        if (e.value("message", "") == "GPU released") order.push_back("end " + e.value("job_id", ""));
    }
    // Four jobs with one start and one end each. The failed job has its end too, because the lock
    // is also released after an exception.
    ASSERT_EQ(order.size(), 8u);
    for (size_t i = 0; i < order.size(); i += 2) {
        EXPECT_TRUE(order[i].starts_with("start ")) << order[i];
        // Cuts off "start " (6 characters) and "end " (4) to leave the ids. Each start must be
        // followed directly by the end of the same job, so a start in between would break a pair.
        EXPECT_EQ(order[i].substr(6), order[i + 1].substr(4));
    }
    EXPECT_EQ(p.status(ids[1]), "failed");
    EXPECT_EQ(p.status(ids[3]), "completed");
}

// Here nobody cancels the job by its id. Ending the scheduler's loop must reach the context of the
// running handler, which otherwise waits for ever.
TEST_F(WorkerEventsTest, ShutdownCancelsTheRunningJobAndEndsTheLoop) {
    std::atomic<bool> entered{false};
    FuncHandler h("gen", true, [&](const Context& ctx, JobContext&, const Job&) -> Status {
        entered = true;
        ctx.wait();
        // The error is set once wait() has returned, so it can be dereferenced here.
        return fail(*ctx.err());
    });
    p.addHandler(&h);
    p.start();
    auto id = p.queue->Enqueue(std::nullopt, "gen", nlohmann::json::object());
    ASSERT_OK(id);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    p.cancelLoop();
    // Checked before p.stop(), to show that cancelling the loop is enough to end it, with the
    // running job finished on the way.
    EXPECT_TRUE(p.scheduler->WaitStopped(std::chrono::seconds(60)));
    p.stop();
    EXPECT_EQ(p.status(*id), "cancelled");
    auto events = p.eventsOf(*id);
    EXPECT_NE(std::find(events.begin(), events.end(), "job_cancelled|cancelled||Job cancelled"), events.end());
    // The lock is given back on shutdown as well, as the last thing the job reports.
    EXPECT_EQ(events.back(), "job_progress|||GPU released");
}

// A job the scheduler has claimed but the worker has not registered yet still gets the cancel.
TEST_F(WorkerEventsTest, CancelBetweenClaimAndRegistrationIsDelivered) {
    FuncHandler h("gen", true, [](const Context& ctx, JobContext&, const Job&) -> Status { return ctx.check(); });
    p.addHandler(&h);
    p.build();
    auto id = p.queue->Enqueue(std::nullopt, "gen", nlohmann::json::object());
    ASSERT_OK(id);
    // Claims the job by hand in place of the scheduler. The row is now "running", but the worker
    // does not know the job yet, which is the gap this test is about.
    auto claimed = p.jobRepo->ClaimNextQueuedJob();
    ASSERT_TRUE(claimed && claimed->has_value());

    // With no entry to cancel, the request is kept under the job's id. Execute finds it when it
    // registers the job, and the job ends as cancelled.
    ASSERT_TRUE(p.queue->Cancel(*id));
    EXPECT_EQ(p.status(*id), "running");  // not the queue's to finish

    auto job = FromRecord(**claimed);
    ASSERT_OK(job);
    p.worker->Execute(Context::background(), *job);
    EXPECT_EQ(p.status(*id), "cancelled");
    auto events = p.eventsOf(*id);
    EXPECT_NE(std::find(events.begin(), events.end(), "job_cancelled|cancelled||Job cancelled"), events.end());
}

// A cancel that reaches a claimed job which then ends without ever running (an unknown type, a
// payload that does not decode) must not wait for that job for ever.
TEST_F(WorkerEventsTest, CancelOfAClaimedJobThatNeverRunsIsForgotten) {
    // No handler is added, so the type is unknown to the worker and Execute fails the job without
    // registering it.
    p.build();
    auto id = p.queue->Enqueue(std::nullopt, "tts_v9", nlohmann::json::object());
    ASSERT_OK(id);
    auto claimed = p.jobRepo->ClaimNextQueuedJob();
    ASSERT_TRUE(claimed && claimed->has_value());
    ASSERT_OK(p.queue->Cancel(*id));
    EXPECT_TRUE(p.controls.Waiting(*id));
    auto job = FromRecord(**claimed);
    ASSERT_OK(job);
    p.worker->Execute(Context::background(), *job);
    // The failure wins over the waiting cancel: the job is not reported as cancelled, and the
    // request is dropped with it.
    EXPECT_EQ(p.status(*id), "failed");
    EXPECT_FALSE(p.controls.Waiting(*id));

    // The scheduler's own failure path, with the request already waiting when the claim happens.
    ASSERT_OK(p.db->exec("INSERT INTO jobs (id, job_type, status, payload) VALUES ('bad', 'gen', 'queued', '[1]')"));
    // False because no such job is registered; the request is kept all the same. The payload is an
    // array, so the tick fails the job while decoding it, and that path must clear the request
    // too.
    EXPECT_FALSE(p.controls.CancelWhenRegistered("bad"));
    EXPECT_TRUE(p.scheduler->tick(Context::background()));
    EXPECT_EQ(p.status("bad"), "failed");
    EXPECT_FALSE(p.controls.Waiting("bad"));
}

// The lock holds one token. Acquire waits for it until it is released or the context is cancelled.
TEST(GPULockTest, TokenAndCancellation) {
    GPULock lock;
    // If this added a second token, the wait on ctx below would succeed at once instead of ending
    // with the cancel.
    lock.Release();  // already free: stays a single token
    ASSERT_OK(lock.Acquire(Context::background()));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&, c = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c();
    });
    auto waited = lock.Acquire(ctx);
    canceller.join();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().is(Errc::cancelled));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.Release();
    });
    // The token is still held from the first Acquire, so this waits for the releaser. It also
    // shows that the cancelled wait before it left the lock usable.
    EXPECT_OK(lock.Acquire(Context::background()));
    releaser.join();
}

}  // namespace
}  // namespace orvane::jobs::test
