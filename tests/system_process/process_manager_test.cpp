/*
 * Starts real child processes through ProcessManager and checks the lines it reports and what it
 * remembers under each name as children exit, fail, restart or are stopped. Most of these tests
 * hand the manager a Lines sink, wait for a line that marks the moment of interest, then query the
 * manager. Lines that open with "[name] " relay the child's output, while "[process name] " opens
 * the manager's own messages. Where a restart must not happen, tests sleep past the delay of about
 * two seconds before looking. The last tests cover the install event publisher and the HTTP health
 * probe against stub servers.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "installer/stub_server.h"
#include "support/testing.h"
#include "system/health.h"
#include "system/process_manager.h"

using namespace orvane;
namespace ot = orvane::testing;
using namespace std::chrono_literals;

namespace {

// Collects what the manager would print, so tests can wait for lines to appear.
class Lines {
public:
    // The sink keeps a bare pointer to this object, so a test declares its Lines before the
    // manager, which is then destroyed first. The text is copied because a string_view does not
    // own it.
    ProcessManager::LineSink sink() {
        return [this](std::string_view l) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(l);
            cv_.notify_all();
        };
    }
    // Returns a copy, so a test can loop over it without the lock while relayed lines are still
    // being added.
    std::vector<std::string> all() {
        std::lock_guard lk(mu_);
        return lines_;
    }
    // Matches whole lines only. Tests that know just the start of a line search the result of
    // all() instead.
    int count(const std::string& line) {
        std::lock_guard lk(mu_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Generous: the machine may be loaded.
    bool waitFor(const std::string& line, int times = 1, std::chrono::seconds limit = 20s) {
        std::unique_lock lk(mu_);
        // The condition is checked before the first sleep, so a line that came earlier counts too.
        // The number is a total since the object was made: asking for 2 after one has been seen
        // waits for one more.
        return cv_.wait_for(lk, limit, [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches a condition that became true during the final
    // sleep.
    return cond();
}

bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled. Any failure
    // counts as gone, even a lack of permission, so use this for processes of the same user.
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for a reaper that is not us counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself contain a parenthesis, hence the search from the
    // end. In "42 (sleep) Z 1" the last one is at index 9 and the state letter at 11. If the file
    // could not be read the answer is false, and a polling caller tries again.
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(ProcessManager, RelaysBothStreamsLineByLine) {
    Lines out;
    ProcessManager pm(out.sink());
    // Covers three line endings: a carriage return that must be dropped, plain newlines, and a
    // last line with no newline that must still be relayed.
    ASSERT_TRUE(pm.StartProcess(Context::background(), "svc", "sh",
                                {"-c", "printf 'hello\\r\\n' >&2; printf 'one\\ntwo\\n'; printf 'last'"}, false));
    ASSERT_TRUE(out.waitFor("[process svc] exited"));
    ASSERT_TRUE(out.waitFor("[svc] last"));
    EXPECT_EQ(out.count("[svc] hello"), 1);
    EXPECT_EQ(out.count("[svc] one"), 1);
    EXPECT_EQ(out.count("[svc] two"), 1);
    EXPECT_TRUE(pm.Exists("svc"));
    EXPECT_FALSE(pm.IsRunning("svc"));
    EXPECT_EQ(pm.LastError("svc"), "");
}

TEST(ProcessManager, LongLinesAreRelayedInPiecesWithoutBlockingTheChild) {
    Lines out;
    ProcessManager pm(out.sink());
    // 300000 bytes in one line fill a pipe several times over.
    ASSERT_TRUE(pm.StartProcess(Context::background(), "long", "python3",
                                {"-c", "import sys; sys.stdout.write('x' * 300000 + '\\nend\\n')"}, false));
    ASSERT_TRUE(out.waitFor("[process long] exited"));
    ASSERT_TRUE(out.waitFor("[long] end"));
    size_t xs = 0;
    for (const auto& l : out.all()) {
        if (l.starts_with("[long] x")) {
            // The prefix "[long] " takes 7 characters, and the rest is the child's text. With at
            // most 65536 per piece, 300000 bytes need at least five pieces; the sum below shows
            // that none were lost or repeated.
            EXPECT_LE(l.size() - 7, 65536u);
            xs += l.size() - 7;
        }
    }
    EXPECT_EQ(xs, 300000u);
}

TEST(ProcessManager, FailedExitIsRecordedAndANewStartClearsIt) {
    Lines out;
    ProcessManager pm(out.sink());
    ASSERT_OK(pm.StartProcess(Context::background(), "bad", "sh", {"-c", "exit 1"}, false));
    ASSERT_TRUE(out.waitFor("[process bad] exited with error: exit status 1"));
    EXPECT_FALSE(pm.IsRunning("bad"));
    EXPECT_TRUE(pm.Exists("bad"));
    EXPECT_EQ(pm.LastError("bad"), "exit status 1");

    ASSERT_OK(pm.StartProcess(Context::background(), "bad", "sleep", {"30"}, false));
    EXPECT_TRUE(pm.IsRunning("bad"));
    EXPECT_EQ(pm.LastError("bad"), "");
    // A name whose process is still running is refused, not replaced.
    auto again = pm.StartProcess(Context::background(), "bad", "sleep", {"30"}, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "process already running: bad");
    EXPECT_OK(pm.StopProcess("bad"));
}

TEST(ProcessManager, RegistryQueriesAndStops) {
    Lines out;
    ProcessManager pm(out.sink());
    EXPECT_TRUE(pm.ListProcesses().empty());
    EXPECT_FALSE(pm.IsRunning("none"));
    EXPECT_FALSE(pm.Exists("none"));
    // An unknown name gives the same empty error as a clean exit, so only Exists tells them apart.
    EXPECT_EQ(pm.LastError("none"), "");
    auto missing = pm.StopProcess("none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "process not found: none");

    auto bogus = pm.StartProcess(Context::background(), "ghost", "/nonexistent/program", {}, false);
    EXPECT_FALSE(bogus);
    // A program that could not be started leaves no entry, unlike one that started and then
    // failed.
    EXPECT_FALSE(pm.Exists("ghost"));

    ASSERT_OK(pm.StartProcess(Context::background(), "a", "sleep", {"30"}, false));
    ASSERT_OK(pm.StartProcess(Context::background(), "b", "sleep", {"30"}, false));
    auto names = pm.ListProcesses();
    // Sorted first so that the check does not depend on the order in which the manager lists
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    pm.StopAll();
    EXPECT_TRUE(pm.ListProcesses().empty());
    EXPECT_FALSE(pm.IsRunning("a"));
}

TEST(ProcessManager, StopReturnsAtOnceAndKillsTheWholeGroup) {
    Lines out;
    ProcessManager pm(out.sink());
    // The service forks a helper of its own and ignores the polite signal.
    ASSERT_TRUE(pm.StartProcess(Context::background(), "svc", "sh",
                                {"-c", "trap '' TERM; sleep 300 & echo child=$!; wait"}, false));
    // The shell reports the helper's pid in its output; the 12 characters skipped below are "[svc]
    // child=". Zero means not seen yet.
    pid_t helper = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : out.all())
            if (l.starts_with("[svc] child=")) helper = std::stoi(l.substr(12));
        return helper > 0;
    }));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_OK(pm.StopProcess("svc"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(pm.IsRunning("svc"));
    EXPECT_FALSE(pm.Exists("svc"));
    EXPECT_TRUE(waitUntil([&] { return processGone(helper); })) << "helper " << helper << " outlived the stop";
    ASSERT_TRUE(out.waitFor("[process svc] exited with error: signal: killed"));
    // A stopped entry is never started again.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pm.Exists("svc"));
}

// A helper that left the service's process group survives the kill and keeps the output pipes
// open; the manager still ends the tasks that read them when it goes.
TEST(ProcessManager, GoingEndsRelaysWhosePipesAnEscapedHelperHolds) {
    Lines out;
    pid_t helper = 0;
    {
        // The inner scope destroys the manager before the checks below. Waiting for the relays to
        // reach end of file would take as long as the helper's sleep of 300 seconds.
        ProcessManager pm(out.sink());
        ASSERT_TRUE(pm.StartProcess(Context::background(), "svc", "sh",
                                    {"-c", "setsid sleep 300 & echo helper=$!; sleep 300"}, true));
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& l : out.all())
                if (l.starts_with("[svc] helper=")) helper = std::stoi(l.substr(13));
            return helper > 0;
        }));
    }
    // The helper must still be alive here, otherwise the pipes would have closed by themselves and
    // the test would prove nothing.
    EXPECT_FALSE(processGone(helper));
    ::kill(helper, SIGKILL);
    EXPECT_EQ(out.count("[process svc] restarting..."), 0);
}

TEST(ProcessManager, RestartsAfterAboutTwoSeconds) {
    Lines out;
    ProcessManager pm(out.sink());
    ASSERT_OK(pm.StartProcess(Context::background(), "r", "sh", {"-c", "echo started; exit 1"}, true));
    ASSERT_TRUE(out.waitFor("[r] started"));
    // Timing starts when the line is seen, which may be a little after the child wrote it, so the
    // lower bound is 1.5 seconds instead of the full two.
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(out.waitFor("[process r] restarting..."));
    ASSERT_TRUE(out.waitFor("[r] started", 2));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms);
    EXPECT_TRUE(pm.Exists("r"));
    ASSERT_OK(pm.StopProcess("r"));
}

TEST(ProcessManager, StopDuringTheRestartWaitPreventsTheRestart) {
    Lines out;
    ProcessManager pm(out.sink());
    ASSERT_OK(pm.StartProcess(Context::background(), "r", "sh", {"-c", "echo started; exit 2"}, true));
    ASSERT_TRUE(out.waitFor("[process r] restarting..."));
    ASSERT_OK(pm.StopProcess("r"));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(out.count("[r] started"), 1);
    EXPECT_FALSE(pm.Exists("r"));
}

TEST(ProcessManager, FailedRestartLeavesTheEntryStoppedWithItsError) {
    Lines out;
    ProcessManager pm(out.sink());
    ot::TempDir dir;
    // The program removes itself, so the restart cannot find it.
    std::string script = dir.file("once.sh");
    ot::writeFile(script, "#!/bin/sh\nrm -f \"$0\"\nexit 1\n");
    // The script is run directly, not through sh, so it needs the execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_OK(pm.StartProcess(Context::background(), "once", script, {}, true));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : out.all())
            if (l.starts_with("[process once] restart failed: ")) return true;
        return false;
    }));
    EXPECT_TRUE(pm.Exists("once"));
    EXPECT_FALSE(pm.IsRunning("once"));
    EXPECT_NE(pm.LastError("once").find(script), std::string::npos) << pm.LastError("once");
    std::this_thread::sleep_for(2500ms);
    // Still one after another full delay: a restart that fails is not tried again.
    EXPECT_EQ(out.count("[process once] restarting..."), 1);
}

TEST(ProcessManager, EndingTheCallersContextEndsTheChildWithoutRestart) {
    Lines out;
    ProcessManager pm(out.sink());
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Restart is on, so an ordinary failed exit would bring the child back; the cancelled context
    // has to prevent that.
    ASSERT_OK(pm.StartProcess(ctx, "c", "sleep", {"30"}, true));
    cancel();
    ASSERT_TRUE(out.waitFor("[process c] exited with error: signal: killed"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(pm.IsRunning("c"));
    EXPECT_EQ(out.count("[process c] restarting..."), 0);
}

TEST(ProcessManager, EnvironmentListLaterEntryWinsAndEmptyListInherits) {
    Lines out;
    ProcessManager pm(out.sink());
    ot::ScopedEnv inherited("ORVANE_PM_INHERITED", "from-parent");
    // A list that is not empty replaces the parent's environment, as "I=unset" shows, so PATH has
    // to be passed along explicitly.
    std::string path = std::string("PATH=") + std::getenv("PATH");
    ASSERT_TRUE(pm.StartProcessWithEnv(Context::background(), "env", "sh",
                                       {"-c", "echo A=$A; echo I=${ORVANE_PM_INHERITED:-unset}"},
                                       {path, "A=first", "A=second"}, false));
    ASSERT_TRUE(out.waitFor("[process env] exited"));
    ASSERT_TRUE(out.waitFor("[env] I=unset"));
    // No wait is needed: the child wrote this line before "I=" on the same stream.
    EXPECT_EQ(out.count("[env] A=second"), 1);

    ASSERT_OK(pm.StartProcess(Context::background(), "inh", "sh", {"-c", "echo I=$ORVANE_PM_INHERITED"}, false));
    ASSERT_TRUE(out.waitFor("[inh] I=from-parent"));
}

TEST(InstallEventPublisher, EmitsTheEventOnItsChannel) {
    ot::RecordingEmitter emitter;
    InstallEventPublisher pub(&emitter, "ai_install_event");
    pub.Publish(Context::background(), {"create_venv", "running", 15, "Creating Python environment qwen", ""});
    pub.Publish(Context::background(), {"upgrade_pip", "log", 21, "", "Successfully installed pip"});
    auto events = emitter.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "ai_install_event");
    // An empty log line is left out of the JSON altogether, while an empty message stays as "", as
    // the second event shows.
    EXPECT_EQ(
        events[0].second.dump(),
        R"({"message":"Creating Python environment qwen","progress":15,"status":"running","step":"create_venv"})");
    EXPECT_FALSE(events[0].second.contains("logLine"));
    EXPECT_EQ(events[1].second["logLine"], "Successfully installed pip");
    EXPECT_EQ(events[1].second["message"], "");
}

TEST(CheckHTTPHealth, HealthyBelowFiveHundred) {
    ot::StubServer ok(200), notFound(404), unavailable(503), broken(500);
    EXPECT_TRUE(CheckHTTPHealth(ok.url()));
    // A 404 still proves that the service is up and answering; only statuses from 500 upward count
    // as unhealthy.
    EXPECT_TRUE(CheckHTTPHealth(notFound.url()));
    EXPECT_FALSE(CheckHTTPHealth(unavailable.url()));
    EXPECT_FALSE(CheckHTTPHealth(broken.url()));
    EXPECT_FALSE(CheckHTTPHealth("http://127.0.0.1:" + std::to_string(ot::StubServer::refusedPort()) + "/health"));
    // A malformed address is reported as unhealthy, just like a refused connection.
    EXPECT_FALSE(CheckHTTPHealth("not a url"));
}

// Only the status counts: the probe does not wait for a body that is slow or never comes.
TEST(CheckHTTPHealth, StatusDecidesWithoutWaitingForTheBody) {
    ot::StubServer stalledOk(200, ot::StubServer::Body::stalled);
    ot::StubServer stalledUnavailable(503, ot::StubServer::Body::stalled);
    auto status = probeHTTPStatus(stalledOk.url(), std::chrono::seconds(5));
    ASSERT_OK(status);
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(CheckHTTPHealth(stalledOk.url()));
    EXPECT_FALSE(CheckHTTPHealth(stalledUnavailable.url()));
}

TEST(CheckHTTPHealth, ServiceThatNeverAnswersIsUnhealthy) {
    ot::StubServer silent(0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckHTTPHealth(silent.url()));
    // The limit covers the whole exchange, not each read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
