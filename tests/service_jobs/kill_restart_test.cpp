// A process killed while a job runs: at its next start that job is failed, jobs that were still
// queued are untouched and then run. The "process" is this test executable started again in a
// scheduler-child mode that runs the real queue, scheduler and worker on a database file.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "osexec/osexec.h"
#include "service_jobs/pipeline.h"
#include "support/migrated_db.h"
#include "support/testing.h"

namespace orvane::jobs::test {
namespace {

constexpr const char* kChildEnv = "ORVANE_JOBS_SCHEDULER_CHILD_DB";

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A job that sleeps for the payload's "sleep_ms", unless cancelled first.
class SleepHandler : public GPUJobHandler {
public:
    Status Handle(const Context& ctx, JobContext&, const Job& job) override {
        say("handling " + job.ID);
        ctx.sleepFor(std::chrono::milliseconds(job.Payload.value("sleep_ms", 0)));
        if (auto s = ctx.check(); !s) return s;
        say("done " + job.ID);
        return {};
    }
    std::string Type() const override { return "sleep"; }
    bool RequiresGPU() const override { return true; }
};

// The start-up of the application as far as jobs are concerned, then commands on standard input:
// "enqueue MS" queues a sleep job, "start" starts the scheduler; the end of input shuts down.
int schedulerChild(const std::string& dbPath) {
    auto opened = orvane::testing::openMigratedDatabase(dbPath);
    if (!opened) return 3;
    db::Database& db = *opened;
    repository::Job jobRepo(db);
    repository::JobLog jobLogRepo(db);
    JobControl controls;
    service::Queue queue(jobRepo, jobLogRepo, controls);
    (void)jobRepo.ResetStaleRunningJobs();
    GPULock gpu;
    SlotPool slots{gpu};
    NoRemoteSpeaker noRemote;
    repository::GeneratedAudio generated(db);
    repository::Settings settings(db);
    Workspace workspace = Workspace::NewWorkspace(std::filesystem::path(dbPath).parent_path().string() + "/workspace");
    JobContext jc{.JobRepo = jobRepo,
                  .JobLogRepo = jobLogRepo,
                  .GeneratedRepo = generated,
                  .Slots = slots,
                  .Remote = noRemote,
                  .Controls = controls,
                  .Workspace = workspace,
                  .SettingsRepo = settings,
                  .ScratchRoot = {},
                  .InstallRoot = {}};
    SleepHandler handler;
    Worker worker(1, {{"sleep", &handler}}, jc);
    Dispatcher dispatcher(worker);
    Scheduler scheduler(jobRepo, jobLogRepo, dispatcher, kPollInterval);
    queue.SetScheduler(&scheduler);
    say("ready");

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread loop;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("enqueue ")) {
            auto id = queue.Enqueue(std::nullopt, "sleep", {{"sleep_ms", std::stoi(line.substr(8))}});
            say(id ? "queued " + *id : "error " + id.error().message());
        } else if (line == "start" && !loop.joinable()) {
            loop = std::thread([&scheduler, c = ctx] { scheduler.Start(c); });
        }
    }
    cancel();
    if (loop.joinable()) loop.join();
    return 0;
}

// Runs before main: in child mode the test executable never reaches the test runner.
[[maybe_unused]] const bool kChildMode = [] {
    if (const char* db = std::getenv(kChildEnv)) {
        int code = schedulerChild(db);
        std::fflush(stdout);
        std::_Exit(code);
    }
    return false;
}();

// The child's standard output, line by line, with a generous deadline per line.
class ChildLines {
public:
    explicit ChildLines(int fd) : fd_(fd) {}
    // The next line that starts with prefix (earlier lines are kept in seen()).
    std::string waitFor(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                seen_.push_back(line);
                if (line.starts_with(prefix)) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout waiting for " + prefix + ">";
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return "<eof waiting for " + prefix + ">";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    int fd_;
    std::string buf_;
    std::vector<std::string> seen_;
};

std::string selfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe";
}

std::unique_ptr<osexec::Child> startChild(const std::string& dbPath) {
    osexec::Command cmd;
    cmd.program = selfPath();
    cmd.env = osexec::mergeEnvironment(osexec::currentEnvironment(), {std::string(kChildEnv) + "=" + dbPath});
    cmd.in = osexec::Stdio::pipe;
    cmd.out = osexec::Stdio::pipe;
    auto child = osexec::start(cmd);
    if (!child) ADD_FAILURE() << child.error().message();
    return child ? std::move(*child) : nullptr;
}

void send(osexec::Child& c, const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(c.stdinPipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(KillRestartTest, JobRunningAtKillFailsAtNextStartAndQueuedJobsRun) {
    testing::TempDir dir;
    std::string dbPath = dir.file("voice_cloner.db");

    // First life: a slow job runs, two more wait behind it, then the process is killed.
    auto first = startChild(dbPath);
    ASSERT_TRUE(first);
    ChildLines out1(first->stdoutPipe().get());
    ASSERT_EQ(out1.waitFor("ready"), "ready");
    send(*first, "enqueue 600000");
    std::string slow = out1.waitFor("queued ").substr(7);
    send(*first, "start");
    ASSERT_EQ(out1.waitFor("handling "), "handling " + slow);
    send(*first, "enqueue 0");
    std::string next1 = out1.waitFor("queued ").substr(7);
    send(*first, "enqueue 0");
    std::string next2 = out1.waitFor("queued ").substr(7);
    first->kill();
    EXPECT_EQ(first->wait().signal, SIGKILL);

    auto opened = db::Database::Open(dbPath);
    ASSERT_OK(opened);
    repository::Job jobs(**opened);
    EXPECT_EQ(jobs.GetByID(slow)->State, "running");

    // Second life: the stale job is failed before anything runs; the queued ones are untouched.
    auto second = startChild(dbPath);
    ASSERT_TRUE(second);
    ChildLines out2(second->stdoutPipe().get());
    ASSERT_EQ(out2.waitFor("ready"), "ready");
    auto stale = jobs.GetByID(slow);
    ASSERT_OK(stale);
    EXPECT_EQ(stale->State, "failed");
    EXPECT_EQ(stale->ErrorText, NullString::of("Application restarted while job was running"));
    EXPECT_TRUE(stale->FinishedAt.Valid);
    for (auto& id : {next1, next2}) {
        auto row = jobs.GetByID(id);
        EXPECT_EQ(row->State, "queued");
        EXPECT_FALSE(row->StartedAt.Valid);
    }

    send(*second, "start");
    EXPECT_TRUE(eventually(
        [&] { return jobs.GetByID(next1)->State == "completed" && jobs.GetByID(next2)->State == "completed"; }));
    second->stdinPipe().reset();  // end of input: orderly shutdown
    EXPECT_EQ(second->wait().code, 0);
    out2.waitFor("<never>", std::chrono::seconds(5));
    for (auto& line : out2.seen()) EXPECT_NE(line, "handling " + slow) << "the failed job ran again";
    EXPECT_EQ(jobs.GetByID(slow)->State, "failed");
}

}  // namespace
}  // namespace orvane::jobs::test
