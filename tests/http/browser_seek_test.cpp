/*
 * Checks in a real Chromium that an audio element can load and seek in media from this server. The
 * fixture starts the server, adds a blank page on the same origin and logs requests for audio. The
 * test then runs a node script as a child process, parses the JSON it prints and compares the log
 * with it, so both the browser's view and the server's are covered. Where node, playwright-core or
 * Chromium is absent, the test is skipped.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include "media_server.h"
#include "support/testing.h"

// POSIX leaves it to the program to declare this, and it has to stand outside the namespaces to
// name the C library's variable.
extern char** environ;

namespace fs = std::filesystem;

namespace orvane::http::test {
namespace {

// Two seconds of 16-bit mono silence at 8000 Hz.
std::string twoSecondWav() {
    // Lowest byte first, as RIFF wants: le(8000, 4) gives 40 1F 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
        return s;
    };
    // 2 seconds of 8000 samples at 2 bytes each make 32000 bytes. The RIFF size adds the 36 header
    // bytes that follow that field, giving 32036.
    const std::uint32_t data = 2 * 8000 * 2;
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Runs argv (searched on PATH) with standard output and error in files; the exit status.
int runTo(std::vector<std::string> argv, const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    // These pointers lead into argv's own strings, so argv must stay unchanged until the spawn;
    // the list ends with a null pointer, as exec requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal has no exit status and gives -1, as does a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Browser : public MediaServer {
protected:
    void SetUp() override {
        playwright = std::string(ORVANE_SOURCE_DIR) + "/e2e/node_modules/playwright-core";
        // Skipping returns from SetUp before the base class has started a server.
        if (!fs::exists(playwright) || !fs::exists("/usr/bin/chromium") || !onPath("node"))
            GTEST_SKIP() << "needs node, e2e/node_modules/playwright-core and /usr/bin/chromium";
        MediaServer::SetUp();
        // The page and the media share one origin, as in the application.
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>t</title><body></body>", "text/html");
        });
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            // The logger runs on the server's threads while the test reads the list on its own, so
            // both take the lock.
            std::lock_guard lk(mu);
            if (req.path.starts_with("/audio/")) seen.push_back({req.get_header_value("Range"), res.status});
        });
    }
    std::string playwright;
    std::mutex mu;
    std::vector<std::pair<std::string, int>> seen;
};

TEST_F(Browser, AudioElementLoadsAndSeeks) {
    addAudio("voice", "voice.wav", twoSecondWav());
    // coreutils' timeout keeps a wedged browser from holding the suite.
    int rc = runTo({"timeout", "120", "node", std::string(ORVANE_SOURCE_DIR) + "/tests/http/audio_seek.mjs", playwright,
                    "http://127.0.0.1:" + std::to_string(port) + "/", "/audio/voice"},
                   tmp.file("node.out"), tmp.file("node.err"));
    std::string out = testing::readFile(tmp.file("node.out"));
    ASSERT_EQ(rc, 0) << out << testing::readFile(tmp.file("node.err"));
    auto j = nlohmann::json::parse(out);
    EXPECT_NEAR(j["duration"].get<double>(), 2.0, 0.01) << out;
    EXPECT_NEAR(j["currentTime"].get<double>(), 1.5, 0.01) << out;
    EXPECT_NEAR(j["seekableEnd"].get<double>(), 2.0, 0.01) << "seekable only with range support: " << out;

    std::lock_guard lk(mu);
    bool ranged = false;
    // One ranged request answered with 206 is enough; the browser may also send others without a
    // Range header.
    for (const auto& [range, status] : seen) ranged = ranged || (!range.empty() && status == 206);
    EXPECT_TRUE(ranged) << "the browser asked for byte ranges and got 206";
}

}  // namespace
}  // namespace orvane::http::test
