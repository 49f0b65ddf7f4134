// Job pipeline figures: claims on a table full of finished jobs, the cost of an idle poll, and
// the time from Enqueue to "job_started" on an idle queue.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "db/migrations.h"
#include "jobs/events/publisher.h"
#include "jobs/handler.h"
#include "jobs/locks/slot_pool.h"
#include "jobs/remote_speaker.h"
#include "jobs/scheduler.h"
#include "repository/generated_audio_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"
#include "system/workspace.h"

namespace {

using namespace orvane;

// Measures the job queue at two levels, each benchmark on its own throwaway database that is
// deleted when it ends. The first three call the database directly: a claim that succeeds, a claim
// that finds nothing, and a plain insert to judge them by. The last one runs the queue, scheduler,
// dispatcher and worker together: the benchmark thread enqueues a job, a second thread runs the
// scheduler, and StartWatcher passes the start time back under its mutex. Noop does no work, so
// that figure is the pipeline's own delay.
struct TempDB {
    std::string dir;
    std::unique_ptr<db::Database> db;
    TempDB() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and each benchmark
        // gets a folder of its own.
        dir = mkdtemp(tmpl.data());
        db = std::move(*db::Database::Open(dir + "/voice_cloner.db"));
        (void)db::Migrate(*db);
        // For comparison only: the write-ahead log without a sync per commit.
        if (std::getenv("ORVANE_BENCH_WAL"))
            (void)db->execScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
        // For comparison only: an index that serves the claim's filter and order.
        if (std::getenv("ORVANE_BENCH_INDEX"))
            (void)db->execScript("CREATE INDEX IF NOT EXISTS idx_jobs_status_created ON jobs(status, created_at)");
    }
    ~TempDB() {
        // The database must go before its folder: members are destroyed only after this body,
        // which would be too late.
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

// Writes the rows in one statement, with creation times a second apart: row 3 is done-000003,
// created at 00:00:03. The doubled braces are fmt's escape for the literal ones in the JSON
// payload.
void fillFinished(db::Database& db, int n) {
    (void)db.execScript(fmt::format(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {}) "
        "INSERT INTO jobs (id, job_type, status, payload, progress, created_at, finished_at) "
        "SELECT printf('done-%06d', i), 'qwen_design', 'completed', '{{\"text\":\"x\"}}', 100, "
        "datetime('2025-01-01', '+' || i || ' seconds'), datetime('2025-01-01', '+' || i || ' seconds') FROM s",
        n));
}

// One queued job among 10,000 finished ones; each iteration claims it (the reset back to queued is
// not timed).
void BM_ClaimAmongFinished(benchmark::State& state) {
    TempDB t;
    fillFinished(*t.db, static_cast<int>(state.range(0)));
    repository::Job repo(*t.db);
    (void)repo.Create("the-one", std::nullopt, "qwen_design", nlohmann::json::object());
    for (auto _ : state) {
        auto claimed = repo.ClaimNextQueuedJob();
        // A claim can fail in two ways: an error, or a success that holds no job.
        if (!claimed || !claimed->has_value()) state.SkipWithError("nothing claimed");
        // The reset is a database write too, and timed it would be added to the cost of the claim.
        state.PauseTiming();
        (void)t.db->exec("UPDATE jobs SET status = 'queued' WHERE id = 'the-one'");
        state.ResumeTiming();
    }
    state.counters["claims_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall-clock time, because waiting for the disk uses hardly any CPU time and would otherwise drop
// out of the figure.
BENCHMARK(BM_ClaimAmongFinished)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An idle poll: a claim that finds nothing queued.
void BM_IdlePoll(benchmark::State& state) {
    TempDB t;
    fillFinished(*t.db, static_cast<int>(state.range(0)));
    repository::Job repo(*t.db);
    for (auto _ : state) {
        auto claimed = repo.ClaimNextQueuedJob();
        benchmark::DoNotOptimize(claimed);
    }
}
// The two sizes show how far finished jobs slow down a poll that has nothing to claim.
BENCHMARK(BM_IdlePoll)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The yardstick for the figures above: one committed single-row write on this disk.
void BM_CommitBaseline(benchmark::State& state) {
    TempDB t;
    int i = 0;
    for (auto _ : state)
        (void)t.db->exec("INSERT INTO job_logs (job_id, message) VALUES ('j', ?)", {std::to_string(i++)});
}
BENCHMARK(BM_CommitBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Notes the moment each "job_started" goes out.
class StartWatcher : public jobs::Publisher {
public:
    // Takes the time here, on the publishing thread, so the delay in waking the benchmark thread
    // isn't counted.
    void Publish(const nlohmann::json& payload) override {
        if (payload.value("type", "") != "job_started") return;
        std::lock_guard lk(mu);
        started[payload.value("job_id", "")] = std::chrono::steady_clock::now();
        cv.notify_all();
    }
    // Guards started, which the publishing thread writes and the benchmark thread reads.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::chrono::steady_clock::time_point> started;
};

class Noop : public jobs::GPUJobHandler {
public:
    Status Handle(const Context&, jobs::JobContext&, const jobs::Job&) override { return {}; }
    // Must equal the key in the worker's handler map and the type passed to Enqueue.
    std::string Type() const override { return "qwen_design"; }
    bool RequiresGPU() const override { return true; }
};

// Enqueue to "job_started" with the scheduler idle on its real 2-second poll.
void BM_EnqueueToStarted(benchmark::State& state) {
    TempDB t;
    repository::Job jobRepo(*t.db);
    repository::JobLog jobLogRepo(*t.db);
    jobs::JobControl controls;
    service::Queue queue(jobRepo, jobLogRepo, controls);
    jobs::GPULock gpu;
    jobs::SlotPool slots(gpu);
    jobs::NoRemoteSpeaker noRemote;
    repository::GeneratedAudio generated(*t.db);
    repository::Settings settings(*t.db);
    Workspace ws = Workspace::NewWorkspace(t.dir + "/workspace");
    jobs::JobContext jc{.JobRepo = jobRepo,
                        .JobLogRepo = jobLogRepo,
                        .GeneratedRepo = generated,
                        .Slots = slots,
                        .Remote = noRemote,
                        .Controls = controls,
                        .Workspace = ws,
                        .SettingsRepo = settings,
                        .ScratchRoot = {},
                        .InstallRoot = {}};
    StartWatcher watcher;
    jc.SetPublisher(&watcher);
    Noop handler;
    jobs::Worker worker(1, {{"qwen_design", &handler}}, jc);
    jobs::Dispatcher dispatcher(worker);
    jobs::Scheduler scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval);
    queue.SetScheduler(&scheduler);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread loop([&scheduler, c = ctx] { scheduler.Start(c); });

    std::vector<double> ms;
    for (auto _ : state) {
        // Read before Enqueue, so the cost of storing the job is part of the figure.
        auto begin = std::chrono::steady_clock::now();
        auto id = queue.Enqueue(std::nullopt, "qwen_design", {{"text", "x"}});
        std::unique_lock lk(watcher.mu);
        // The predicate looks in the map first, so a start published before this thread took the
        // lock isn't missed. Ten seconds is five poll intervals.
        bool seen = watcher.cv.wait_for(lk, std::chrono::seconds(10), [&] { return watcher.started.count(*id) > 0; });
        if (!seen) {
            state.SkipWithError("job never started");
            break;
        }
        double secs = std::chrono::duration<double>(watcher.started[*id] - begin).count();
        // Hands the measured span to the library, which UseManualTime reports in place of its own
        // clock.
        state.SetIterationTime(secs);
        ms.push_back(secs * 1000);
        lk.unlock();
        // Let the job finish so that the next one meets an idle queue.
        while (jobRepo.GetByID(*id)->State != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Cancel comes before join, or the join would wait on a loop nobody stopped. Both must happen
    // before the function returns, since the thread uses the local scheduler by reference.
    cancel();
    loop.join();
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 100 samples this is index 95, the 96th smallest; the median above is index 50.
        state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["max_ms"] = ms.back();
    }
}
// The count is fixed because an iteration also includes an untimed wait for the job to complete,
// which the library can't see when it picks a count from the manual times.
BENCHMARK(BM_EnqueueToStarted)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
