/*
 * Exercises running child processes through osexec against real shells and system tools. Most
 * tests build a Command with sh, then either call run, which hands back output and status
 * together, or start, which hands back a child that is read, killed, waited for or dropped step by
 * step. Checks on process life go round the library and ask the kernel, through alive and running.
 * These two differ on a zombie, and the tests for killing and dropping depend on that difference.
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "osexec/osexec.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The script travels as a single argument after -c, and both streams are piped so that run can
// return them as out and err.
osexec::Command sh(const std::string& script) {
    osexec::Command c;
    c.program = "sh";
    c.args = {"-c", script};
    c.out = osexec::Stdio::pipe;
    c.err = osexec::Stdio::pipe;
    return c;
}

// Signal 0 delivers nothing and just checks that the pid exists. A zombie still passes, which is
// how the drop test sees an ended child that nobody has reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Running or sleeping, as opposed to gone or a zombie waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search
    // goes from the right. In "12 (sh) S 1" the last ')' is at index 6 and the state letter at
    // index 8.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(Osexec, CapturesOutputAndStatus) {
    auto r = osexec::run(Context::background(), sh("echo out; echo err >&2; exit 3"));
    ASSERT_OK(r) << r.error().message();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->status.text(), "exit status 3");

    auto merged = sh("echo a; echo b >&2");
    // With errToOut set, what the script writes to standard error lands in out, in the order it
    // was written.
    merged.errToOut = true;
    auto m = osexec::run(Context::background(), merged);
    EXPECT_EQ(m->out, "a\nb\n");
}

TEST(Osexec, ArgumentsAreNeverInterpretedByAShell) {
    osexec::Command c;
    c.program = "printf";
    // printf repeats its format for each argument left, so three arguments give three pieces
    // ending in '|'. A shell in between would have replaced the $(...) and split at the semicolon.
    c.args = {"%s|", "$(echo injected)", "a b", "; rm -rf /"};
    c.out = osexec::Stdio::pipe;
    auto r = osexec::run(Context::background(), c);
    ASSERT_OK(r);
    EXPECT_EQ(r->out, "$(echo injected)|a b|; rm -rf /|");
}

TEST(Osexec, EnvironmentLaterEntriesWinAndFolderIsUsed) {
    auto c = sh("echo \"$A-$B\"; pwd");
    c.env = std::vector<std::string>{"A=1", "B=2", "A=3", "PATH=/usr/bin:/bin"};
    c.dir = "/tmp";
    auto r = osexec::run(Context::background(), c);
    ASSERT_OK(r);
    EXPECT_EQ(r->out, "3-2\n/tmp\n");
}

TEST(Osexec, ChildGetsNoDescriptorBeyondItsStandardOnes) {
    // As a library leaves them: no close-on-exec.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int file = ::open("/dev/null", O_RDONLY);
    // Below 3 they would sit in the standard slots and the listing could not tell a leaked
    // descriptor from a normal one.
    ASSERT_GE(sock, 3);
    ASSERT_GE(file, 3);
    // $$ is the shell's pid, so ls lists the shell's descriptors and not its own. The trailing
    // true keeps ls from being the last command, which some shells run in their own place; the
    // descriptor ls opens on the folder would then be listed too.
    auto r = osexec::run(Context::background(), sh("ls /proc/$$/fd; true"));
    ::close(sock);
    ::close(file);
    ASSERT_OK(r);
    EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(Osexec, MissingProgramIsAnError) {
    osexec::Command c;
    c.program = "definitely-not-a-program-orvane";
    auto r = osexec::run(Context::background(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: \"definitely-not-a-program-orvane\": executable file not found in $PATH");
}

TEST(Osexec, CancellingKillsTheWholeProcessGroup) {
    // The shell starts a grandchild that would outlive a plain kill of the shell.
    auto c = sh("sleep 60 & echo $!; wait");
    auto started = osexec::start(c);
    ASSERT_OK(started);
    auto& child = **started;
    std::string line;
    char ch;
    while (::read(child.stdoutPipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    // The script prints $!, the pid of the background sleep, as its first line.
    pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(alive(grandchild));
    child.kill();
    auto st = child.wait();
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(st.text(), "signal: killed");
    // Polls for up to 5 seconds (250 times 20 ms). The orphan is not this process's child and may
    // linger as a zombie, so running is asked here and not alive.
    for (int i = 0; i < 250 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(grandchild));
    child.kill();  // after reaping: a no-op, never a stray signal

    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread t([c2 = cancel] {
        std::this_thread::sleep_for(100ms);
        c2();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = osexec::run(ctx, sh("sleep 60"));
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::cancelled));
    // The bound lies well under the 60 seconds of the sleep, so it holds only if cancelling cut
    // the run short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Nothing reaps a child behind its owner's back: tryWait never blocks, and dropping a child
// reaps it once it has ended but leaves one that still runs alone.
TEST(Osexec, TryWaitAndDroppingAChild) {
    // exec puts sleep in the shell's place, so pid() names the sleep itself.
    auto started = osexec::start(sh("exec sleep 60"));
    ASSERT_OK(started);
    auto& child = **started;
    EXPECT_FALSE(child.tryWait());
    EXPECT_TRUE(running(child.pid()));
    child.kill();
    std::optional<osexec::ExitStatus> st;
    // The loop condition stores each answer in st and stops at the first one that holds a status,
    // or after about 10 seconds.
    for (int i = 0; i < 500 && !(st = child.tryWait()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "signal: killed");
    EXPECT_TRUE(child.exited());
    // The status taken by tryWait is kept, so a later wait still reports it.
    EXPECT_EQ(child.wait().signal, SIGKILL);

    auto ended = osexec::start(sh("exit 4"));
    ASSERT_OK(ended);
    // Noted before the drop, since there is no child object to ask afterwards.
    pid_t endedPid = (*ended)->pid();
    // Ended but not yet reaped: a zombie until the drop.
    for (int i = 0; i < 500 && running(endedPid); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(alive(endedPid));
    ended->reset();
    EXPECT_FALSE(alive(endedPid));

    auto runs = osexec::start(sh("exec sleep 60"));
    ASSERT_OK(runs);
    pid_t runsPid = (*runs)->pid();
    // Dropping gives up the handle without ending the process, so the test has to kill and reap
    // this one by its pid.
    runs->reset();
    EXPECT_TRUE(running(runsPid));
    ::kill(runsPid, SIGKILL);
    ::waitpid(runsPid, nullptr, 0);
}
