// Browser mode starts the browser without the token ever appearing on a command line: every
// user of the machine can read those.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "osexec/osexec.h"
#include "support/testing.h"

using namespace orvane;
using orvane::testing::readFile;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every process's arguments that contain text.
std::vector<std::string> commandLinesWith(const std::string& text) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = readFile(e.path().string() + "/cmdline");
        if (cmdline.find(text) != std::string::npos) out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(BrowserLaunch, OpensAPrivatePageAndNeverPassesTheToken) {
    for (bool runtimeDir : {true, false}) {
        SCOPED_TRACE(runtimeDir ? "with a runtime folder" : "without a runtime folder");
        TempDir home, bin, record, runtime, tmp;
        ::chmod(runtime.path().c_str(), 0700);
        // Stands in for xdg-open: records what it was given and what it found there.
        writeFile(bin.file("xdg-open"),
                  "#!/bin/sh\n"
                  "r=" +
                      record.path() +
                      "\n"
                      "stat -c %a \"$1\" > $r/mode\n"
                      "stat -c %a \"$(dirname \"$1\")\" > $r/dirmode\n"
                      "cat \"$1\" > $r/page\n"
                      "printf '%s\\n' \"$0\" \"$@\" > $r/argv.part\n"
                      "mv $r/argv.part $r/argv\n");
        ::chmod(bin.file("xdg-open").c_str(), 0755);
        std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        osexec::Command cmd;
        cmd.program = ORVANE_BINARY;
        cmd.args = {"--browser"};
        cmd.env = osexec::mergeEnvironment(
            osexec::currentEnvironment(),
            {"XDG_CONFIG_HOME=" + home.path(), "PATH=" + path, "TMPDIR=" + tmp.path(),
             "VS_DEV=", runtimeDir ? "XDG_RUNTIME_DIR=" + runtime.path() : "XDG_RUNTIME_DIR="});
        cmd.out = osexec::Stdio::pipe;
        cmd.err = osexec::Stdio::null;
        auto child = osexec::start(cmd);
        ASSERT_TRUE(child) << child.error().message();
        auto& c = **child;

        std::string out;
        std::smatch m;
        std::regex line(R"(Orvane is running at (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n)");
        char buf[4096];
        while (!std::regex_search(out, m, line)) {
            ssize_t n = ::read(c.stdoutPipe().get(), buf, sizeof buf);
            ASSERT_GT(n, 0) << "no launch line in: " << out;
            out.append(buf, static_cast<std::size_t>(n));
        }
        std::string url = m[1], token = m[3];
        int port = std::stoi(m[2]);

        for (int i = 0; i < 400 && !fs::exists(record.file("argv")); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(record.file("argv"))) << "the browser was never started";
        std::string argv = readFile(record.file("argv"));
        EXPECT_EQ(argv.find(token), std::string::npos) << argv;
        EXPECT_EQ(commandLinesWith(token), std::vector<std::string>{});
        EXPECT_EQ(readFile(record.file("mode")), "600\n");
        EXPECT_NE(readFile(record.file("page")).find(url), std::string::npos) << "the page does not lead on";
        std::string page = argv.substr(argv.find('\n') + 1);
        page.pop_back();
        if (runtimeDir) {
            EXPECT_EQ(fs::path(page).parent_path(), fs::path(runtime.path()));
        } else {
            EXPECT_EQ(fs::path(page).parent_path().parent_path(), fs::path(tmp.path()));
            EXPECT_EQ(readFile(record.file("dirmode")), "700\n");
        }
        EXPECT_TRUE(fs::exists(page));

        // The browser following the page uses the token once; the page is gone after that.
        httplib::Client cli("127.0.0.1", port);
        auto res = cli.Get(url.substr(url.find("/?")).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        EXPECT_FALSE(fs::exists(page));
        EXPECT_FALSE(fs::exists(fs::path(page).parent_path()) && !runtimeDir) << "the private folder stays";

        ::kill(c.pid(), SIGTERM);
        auto status = c.wait();
        EXPECT_EQ(status.code, 0) << status.text();
    }
}

// Every later start on the same data folder shows the running instance: its browser gets a
// launch page again. One page serves every show: the first one while its token is unused, then
// one made for the shows, which stays until the end. Before, each show left one more page.
TEST(BrowserLaunch, RepeatedShowsReuseOneLaunchPage) {
    TempDir home, bin, record, runtime, tmp;
    ::chmod(runtime.path().c_str(), 0700);
    // Stands in for xdg-open: one line per page it was asked to open.
    writeFile(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.file("opened") + "\n");
    ::chmod(bin.file("xdg-open").c_str(), 0755);
    std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    osexec::Command cmd;
    cmd.program = ORVANE_BINARY;
    cmd.args = {"--browser"};
    cmd.env = osexec::mergeEnvironment(osexec::currentEnvironment(),
                                       {"XDG_CONFIG_HOME=" + home.path(), "PATH=" + path, "TMPDIR=" + tmp.path(),
                                        "VS_DEV=", "XDG_RUNTIME_DIR=" + runtime.path()});
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::null;
    auto child = osexec::start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    auto& c = **child;

    std::string out;
    std::smatch m;
    std::regex line(R"(Orvane is running at http://127\.0\.0\.1:(\d+)(/\?token=[0-9a-f]{64})\n)");
    char buf[4096];
    while (!std::regex_search(out, m, line)) {
        ssize_t n = ::read(c.stdoutPipe().get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "no launch line in: " << out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    int port = std::stoi(m[1]);
    std::string launch = m[2];

    auto opened = [&record] {
        std::vector<std::string> pages;
        std::istringstream in(readFile(record.file("opened")));
        for (std::string p; std::getline(in, p);) pages.push_back(p);
        return pages;
    };
    auto waitOpened = [&](std::size_t n) {
        for (int i = 0; i < 400 && opened().size() < n; ++i) std::this_thread::sleep_for(50ms);
        return opened().size() == n;
    };
    // A second start: it asks the running one to show itself and ends.
    auto show = [&] {
        osexec::Command again = cmd;
        again.out = osexec::Stdio::null;
        auto second = osexec::start(again);
        if (!second) return false;
        return (*second)->wait().code == 0;
    };
    auto pagesInRuntime = [&runtime] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(runtime.path()))
            n += e.path().filename().string().starts_with("orvane-launch-");
        return n;
    };

    ASSERT_TRUE(waitOpened(1)) << "the browser was never started";
    std::string first = opened()[0];
    // Shown before the browser used the first page: that page again.
    ASSERT_TRUE(show());
    ASSERT_TRUE(waitOpened(2));
    EXPECT_EQ(opened()[1], first);

    // The browser follows it; the page is gone. The shows after it share one new page.
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get(launch.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_FALSE(fs::exists(first));
    for (std::size_t n = 3; n <= 5; ++n) {
        ASSERT_TRUE(show());
        ASSERT_TRUE(waitOpened(n));
    }
    auto pages = opened();
    EXPECT_NE(pages[2], first);
    EXPECT_EQ(pages[3], pages[2]);
    EXPECT_EQ(pages[4], pages[2]);
    EXPECT_TRUE(fs::exists(pages[2]));
    EXPECT_NE(readFile(pages[2]).find(launch), std::string::npos) << "the page does not lead on";
    EXPECT_EQ(pagesInRuntime(), 1u);

    ::kill(c.pid(), SIGTERM);
    auto status = c.wait();
    EXPECT_EQ(status.code, 0) << status.text();
    EXPECT_EQ(pagesInRuntime(), 0u) << "the page outlived the application";
}

}  // namespace
