#pragma once
// A complete job pipeline on a real database file, with the real event publisher recording into
// a test emitter and handlers written by each test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.h"
#include "jobs/events/publisher.h"
#include "jobs/handler.h"
#include "jobs/job_context.h"
#include "jobs/locks/gpu_lock.h"
#include "jobs/remote_speaker.h"
#include "jobs/scheduler.h"
#include "jobs/worker.h"
#include "repository/generated_audio_repository.h"
#include "repository/settings_repository.h"
#include "service/queue.h"
#include "support/migrated_db.h"
#include "support/testing.h"
#include "system/workspace.h"

namespace orvane::jobs::test {

// A migrated database file. Thousands of tiny commits: these suites test ordering and states,
// not durability across power loss, and waiting for the disk would dominate their run time.
inline std::unique_ptr<db::Database> openOrThrow(const std::string& dbPath) {
    auto db = orvane::testing::openMigratedDatabase(dbPath);
    if (!db) throw std::runtime_error("cannot open a migrated database at " + dbPath);
    (void)db->execScript("PRAGMA synchronous = OFF");
    return db;
}

// A handler whose body is the test's lambda.
class FuncHandler : public GPUJobHandler {
public:
    using Body = std::function<Status(const Context&, JobContext&, const Job&)>;
    FuncHandler(std::string type, bool gpu, Body body) : type_(std::move(type)), gpu_(gpu), body_(std::move(body)) {}
    Status Handle(const Context& ctx, JobContext& jc, const Job& job) override {
        ++calls;
        return body_(ctx, jc, job);
    }
    std::string Type() const override { return type_; }
    bool RequiresGPU() const override { return gpu_; }
    std::atomic<int> calls{0};

private:
    std::string type_;
    bool gpu_;
    Body body_;
};

// Waits up to a generous bound for cond; the loaded CI machine is slow, never the code.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class Pipeline {
public:
    // The database at dbPath; the workspace in the "workspace" folder beside it.
    explicit Pipeline(const std::string& dbPath)
        : db(openOrThrow(dbPath)),
          jobRepo(std::make_unique<repository::Job>(*db)),
          jobLogRepo(std::make_unique<repository::JobLog>(*db)),
          generated(*db),
          settings(*db),
          workspace(Workspace::NewWorkspace(std::filesystem::path(dbPath).parent_path().string() + "/workspace")),
          jc{.JobRepo = *jobRepo,
             .JobLogRepo = *jobLogRepo,
             .GeneratedRepo = generated,
             .Slots = slots,
             .Remote = noRemote,
             .Controls = controls,
             .Workspace = workspace,
             .SettingsRepo = settings,
             .ScratchRoot = {},
             .InstallRoot = {}} {
        queue = std::make_unique<service::Queue>(*jobRepo, *jobLogRepo, controls);
    }
    ~Pipeline() { stop(); }

    // What the startup hook does once the window exists.
    void attachPublisher() {
        jc.SetPublisher(&publisher);
        queue->SetPublisher(&publisher);
        jobLogRepo->SetPublisher(&publisher);
    }

    void addHandler(FuncHandler* h) { registry[h->Type()] = h; }

    // Builds worker, dispatcher and scheduler from the registry so far.
    void build(std::chrono::steady_clock::duration poll = kPollInterval) {
        worker = std::make_unique<Worker>(1, registry, jc);
        dispatcher = std::make_unique<Dispatcher>(*worker);
        scheduler = std::make_unique<Scheduler>(*jobRepo, *jobLogRepo, *dispatcher, poll);
        queue->SetScheduler(scheduler.get());
    }

    void start() {
        if (!scheduler) build();
        auto [ctx, cancel] = Context::withCancel(Context::background());
        cancelLoop = cancel;
        loop = std::thread([this, ctx = ctx] { scheduler->Start(ctx); });
    }
    void stop() {
        if (cancelLoop) cancelLoop();
        if (loop.joinable()) loop.join();
    }

    std::string status(const std::string& id) {
        auto j = jobRepo->GetByID(id);
        return j ? j->State : "<" + j.error().message() + ">";
    }
    bool isFinal(const std::string& id) {
        auto s = status(id);
        return s == "completed" || s == "failed" || s == "cancelled";
    }

    // The job's events, each as "type|status|progress|message" with absent parts empty.
    std::vector<std::string> eventsOf(const std::string& id) const {
        std::vector<std::string> out;
        for (auto& [channel, e] : emitter.events()) {
            if (channel != kJobEventChannel || e.value("job_id", "") != id) continue;
            std::string progress = e.contains("progress") ? std::to_string(e["progress"].get<int>()) : "";
            out.push_back(e.value("type", "") + "|" + e.value("status", "") + "|" + progress + "|" +
                          e.value("message", ""));
        }
        return out;
    }

    testing::RecordingEmitter emitter;
    FrontendPublisher publisher{&emitter};
    std::unique_ptr<db::Database> db;
    std::unique_ptr<repository::Job> jobRepo;
    std::unique_ptr<repository::JobLog> jobLogRepo;
    repository::GeneratedAudio generated;
    repository::Settings settings;
    JobControl controls;
    GPULock gpu;
    SlotPool slots{gpu};
    NoRemoteSpeaker noRemote;
    Workspace workspace;
    JobContext jc;
    std::unique_ptr<service::Queue> queue;
    HandlerRegistry registry;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<Scheduler> scheduler;
    std::thread loop;
    CancelFunc cancelLoop;
};

inline std::string logEvent(const std::string& message) { return "job_log|||" + message; }

}  // namespace orvane::jobs::test
