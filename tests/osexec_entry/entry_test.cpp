// The application process itself: start-up steps, their log lines and fatal exits.

#include <poll.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "osexec/osexec.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;
namespace tu = orvane::testing;

namespace {

// One started application and all it has printed so far. readUntil appends to out and err, so a
// later call also finds text read by an earlier one.
struct Launch {
    std::unique_ptr<osexec::Child> child;
    std::string out, err;
};

// Starts the application headless (browser mode, no browser) with the given environment.
Launch launch(const std::string& cwd, std::vector<std::string> env) {
    osexec::Command c;
    c.program = ORVANE_BINARY;
    c.args = {"--browser", "--no-open"};
    env.push_back("PATH=/usr/bin:/bin");
    // Leak checking in a sanitizer build could turn a normal exit into a failing status, which the
    // tests compare exactly.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    c.env = env;
    c.dir = cwd;
    c.out = osexec::Stdio::pipe;
    c.err = osexec::Stdio::pipe;
    auto started = osexec::start(c);
    EXPECT_OK(started) << started.error().message();
    return Launch{std::move(*started), "", ""};
}

// Reads both outputs until the text appears in standard output, the child closes them, or time
// runs out.
bool readUntil(Launch& l, const std::string& want, std::chrono::seconds limit = 60s) {
    // A steady clock keeps the limit right even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        if (l.out.find(want) != std::string::npos) return true;
        // Both pipes are watched together. If just standard output were read, a child with much to
        // log could fill the other pipe and block before printing the wanted text.
        pollfd fds[2] = {{l.child->stdoutPipe().get(), POLLIN, 0}, {l.child->stderrPipe().get(), POLLIN, 0}};
        // The wait is cut into slices of 200 ms so that the deadline is checked again while the
        // child is silent. A timeout and an interrupted poll both go round once more.
        int n = ::poll(fds, 2, 200);
        if (n <= 0) continue;
        // Assumed closed until a stream shows otherwise: one that gave data or reported nothing
        // clears the flag. The loop therefore ends early only when neither stream has anything
        // left in the same round.
        bool closed = true;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            // A hang-up can arrive while bytes are still in the pipe, so it leads to a read as
            // well. The stream counts as ended once read returns no data.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
                if (r > 0) {
                    (i == 0 ? l.out : l.err).append(buf, static_cast<size_t>(r));
                    closed = false;
                }
            } else {
                closed = false;
            }
        }
        if (closed) break;
    }
    // The last round may have brought the text just before the streams closed or the time ran out,
    // so it is looked for once more.
    return l.out.find(want) != std::string::npos;
}

}  // namespace

TEST(Entry, DevelopmentModeCreatesTheDatabaseInTheRelativeFolderAndQuitsOnSignal) {
    tu::TempDir tmp;
    auto l = launch(tmp.path(), {"VS_DEV=1", "HOME=" + tmp.path()});
    ASSERT_TRUE(readUntil(l, "SQLite database connected")) << l.out << l.err;
    // Give the rest of start-up a moment, then ask it to quit.
    std::this_thread::sleep_for(500ms);
    ::kill(l.child->pid(), SIGTERM);
    // This text is not expected in the output, so the call goes on draining both pipes until the
    // process closes them or 20 seconds pass. Draining also keeps the child from blocking on a
    // full pipe while it shuts down.
    readUntil(l, "\x01never", 20s);
    auto st = l.child->wait();
    // Code 0 shows that the process handled the signal and left in its normal way.
    EXPECT_EQ(st.code, 0) << l.err;
    EXPECT_TRUE(std::filesystem::exists(tmp.file("workspace/voice_cloner.db")));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.file("workspace/runtime")));
    // The folder is logged in its relative form. It resolves against the child's working
    // directory, tmp, where the database and runtime folder were found above.
    EXPECT_NE(l.err.find(" Data root: ./workspace\n"), std::string::npos) << l.err;
    // Process log lines carry the local date and time.
    EXPECT_TRUE(std::regex_search(l.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Data root)")));
}

// Each case spoils one place under the configuration folder before launch. The process must then
// end by itself with status 1, name the trouble in its log and not announce that it is running.
TEST(Entry, FatalStartupFailuresExitWithStatusOneAndTouchNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& config)> prepare;
        const char* wantInLog;
    } cases[] = {
        {"database file is not a database",
         [](const std::string& config) {
             std::filesystem::create_directories(config + "/Orvane");
             // 2048 bytes of 'z' lack the header that SQLite expects at the start of a database
             // file.
             tu::writeFile(config + "/Orvane/voice_cloner.db", std::string(2048, 'z'));
         },
         "file is not a database"},
        {"data folder cannot be created",
         [](const std::string& config) { tu::writeFile(config, "a file where the folder should be"); }, "Orvane"},
        {"workspace root cannot be created",
         [](const std::string& config) {
             std::filesystem::create_directories(config + "/Orvane");
             // A plain file takes the name that the workspace folder needs, so the folder cannot
             // be made.
             tu::writeFile(config + "/Orvane/workspace", "x");
         },
         "workspace"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tu::TempDir tmp;
        std::string config = tmp.file("config");
        c.prepare(config);
        // Only the first case puts a database file there. For the other two this stays empty,
        // which skips the comparison at the end.
        std::string before = std::filesystem::is_regular_file(config + "/Orvane/voice_cloner.db")
                                 ? tu::readFile(config + "/Orvane/voice_cloner.db")
                                 : "";
        auto l = launch(tmp.path(), {"XDG_CONFIG_HOME=" + config, "HOME=" + tmp.path()});
        // No signal is sent here: the call returns when the failing process closes its outputs, or
        // after a minute.
        readUntil(l, "\x01never", 60s);
        auto st = l.child->wait();
        EXPECT_EQ(st.code, 1) << l.out << l.err;
        EXPECT_NE(l.err.find(c.wantInLog), std::string::npos) << l.err;
        EXPECT_EQ(l.out.find("is running at"), std::string::npos) << l.out;
        if (!before.empty()) {
            // The unusable file must come through byte for byte, neither replaced nor repaired.
            EXPECT_EQ(tu::readFile(config + "/Orvane/voice_cloner.db"), before);
        }
    }
}

namespace {

// Runs the sqlite3 command line tool on the file, outside the application. Each row comes back as
// a line with its newline, and a tool that could not be run gives an empty string besides a failed
// expectation.
std::string sqlite(const std::string& dbPath, const std::string& sql) {
    osexec::Command c;
    c.program = "sqlite3";
    c.args = {dbPath, sql};
    c.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), c);
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out : "";
}

}  // namespace

// Uses two launches on one configuration folder. The first creates the database with its tables,
// the rows are then planted while no process is running, and the second launch has to deal with
// them.
TEST(Entry, JobsLeftRunningByAnEarlierProcessFailAtStartAndQueuedOnesRun) {
    tu::TempDir tmp;
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.file("cfg"), "HOME=" + tmp.path()};
    {
        auto l = launch(tmp.path(), env);
        ASSERT_TRUE(readUntil(l, "is running at")) << l.err;
        ::kill(l.child->pid(), SIGTERM);
        // Waiting for the exit matters: the rows below must be planted after the first process has
        // gone, or it could act on them itself.
        l.child->wait();
    }
    std::string db = tmp.file("cfg/Orvane/voice_cloner.db");
    sqlite(db,
           "INSERT INTO jobs (id, job_type, status, payload, started_at) VALUES "
           "('was-running', 'qwen_design', 'running', '{}', CURRENT_TIMESTAMP);"
           "INSERT INTO jobs (id, job_type, status, payload) VALUES ('still-queued', 'qwen_design', 'queued', '{}');");
    // The scheduler runs once the AI runtime is installed: an installed runtime without plugins.
    tu::writeFile(tmp.file("cfg/Orvane/runtime/runtime_manifest.json"),
                  R"({"install_root": ")" + tmp.file("cfg/Orvane/runtime") + R"(", "plugins": {}})");
    auto l = launch(tmp.path(), env);
    ASSERT_TRUE(readUntil(l, "is running at")) << l.err;
    // The two columns are joined in SQL, so one line shows both the new status and the reason
    // stored with it.
    EXPECT_EQ(sqlite(db, "SELECT status || '|' || error FROM jobs WHERE id = 'was-running'"),
              "failed|Application restarted while job was running\n");
    // The queued job is claimed by the scheduler once the process is up; its empty payload fails it.
    std::string queued;
    // Polls about 150 times with 100 ms between. Both "queued" and "running" mean that the job is
    // still on its way; any other answer ends the loop and is judged below.
    for (int i = 0; i < 150; ++i) {
        queued = sqlite(db, "SELECT status FROM jobs WHERE id = 'still-queued'");
        if (queued != "queued\n" && queued != "running\n") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(queued, "failed\n");
    ::kill(l.child->pid(), SIGTERM);
    EXPECT_EQ(l.child->wait().code, 0);
}
