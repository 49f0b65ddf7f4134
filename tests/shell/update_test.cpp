#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/shell.h"
#include "shell/update.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;
using orvane::testing::ScopedEnv;

namespace {

TEST(VersionRule, ComparesLikeScanfReadsThem) {
    struct Case {
        const char* candidate;
        bool newer;
    } cases[] = {
        {"1.2.1", false},  {"1.2.2", true},   {"1.3", true},      {"1.10.0", true},
        {"2", true},       {"v1.3.0", false}, {"", false},        {"1.3.0-beta", true},
        {"1.2.0", false},  {"0.9.9", false},  {" 1.2.2", true},   {"1.2.+2", true},
        {"1.2.-5", false}, {"1..9", false},   {"1.2.1.9", false}, {"99999999999.0.0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNewerVersion(c.candidate, "1.2.1"), c.newer) << '"' << c.candidate << '"';
    }
    auto t = parseVersion("3.4beta.7");
    EXPECT_EQ(t.major, 3);
    EXPECT_EQ(t.minor, 4);
    EXPECT_EQ(t.patch, 0);
}

// A version server on loopback whose answer each case sets.
struct VersionServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool slowBody = false;

    VersionServer() {
        server.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mu);
            auto d = delay;
            bool trickle = slowBody;
            res.status = status;
            std::string b = body;
            lock.unlock();
            if (trickle) {
                res.set_chunked_content_provider("application/json", [b, d](size_t, httplib::DataSink& sink) {
                    sink.write(b.data(), 1);
                    std::this_thread::sleep_for(d);
                    sink.write(b.data() + 1, b.size() - 1);
                    sink.done();
                    return true;
                });
                return;
            }
            std::this_thread::sleep_for(d);
            res.set_content(b, "application/json");
        });
        server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("to"));
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // is_running() turns true before the accept loop is entered, and a stop() in that window
        // is lost; one answered request proves the loop runs.
        httplib::Client probe("127.0.0.1", port);
        while (!probe.Get("/ready")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~VersionServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/version.json"; }
    void answer(int s, std::string b, std::chrono::milliseconds d = {}, bool trickle = false) {
        std::lock_guard lock(mu);
        status = s;
        body = std::move(b);
        delay = d;
        slowBody = trickle;
    }
};

TEST(CheckForUpdate, UsesTheDocumentOnlyWhenNewer) {
    VersionServer vs;
    ScopedEnv env("ORVANE_UPDATE_URL", vs.url().c_str());
    struct Case {
        int status;
        const char* body;
        bool update;
    } cases[] = {
        {200, R"({"version":"1.2.1","download_url":"https://x/d"})", false},
        {200, R"({"version":"1.2.2","download_url":"https://x/d"})", true},
        {200, R"({"version":"1.3","download_url":"https://x/d"})", true},
        {200, R"({"version":"1.10.0","download_url":"https://x/d"})", true},
        {200, R"({"version":"2","download_url":"https://x/d"})", true},
        {200, R"({"version":"v1.3.0","download_url":"https://x/d"})", false},
        {200, R"({"version":"","download_url":"https://x/d"})", false},
        {200, R"({"version":"1.3.0-beta","download_url":"https://x/d","notes":"ignored"})", true},
        {503, R"({"version":"1.4.0","download_url":"https://x/d"})", true},
        {200, R"({"download_url":"https://x/d"})", false},
    };
    for (const auto& c : cases) {
        vs.answer(c.status, c.body);
        auto r = checkForUpdate();
        ASSERT_OK(r) << c.body << ": " << r.error().message();
        EXPECT_EQ(r->has_value(), c.update) << c.body;
        if (r->has_value()) {
            auto doc = nlohmann::json::parse(c.body);
            EXPECT_EQ((*r)->Version, doc["version"]);
            EXPECT_EQ((*r)->DownloadURL, "https://x/d");
            nlohmann::json j = **r;
            EXPECT_EQ(j, (nlohmann::json{{"version", doc["version"]}, {"download_url", "https://x/d"}}));
        }
    }
}

TEST(CheckForUpdate, RejectsBadDocumentsAndSilentServers) {
    VersionServer vs;
    ScopedEnv env("ORVANE_UPDATE_URL", vs.url().c_str());
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* body;
        milliseconds delay;
        bool trickle;
        const char* errorHas;
    } cases[] = {
        {"array body", "[1,2]", milliseconds(0), false, "decode version document"},
        {"not json", "<html>", milliseconds(0), false, "decode version document"},
        {"number version", R"({"version": 2})", milliseconds(0), false, "decode version document"},
        {"no answer in time", R"({"version":"9.9.9"})", milliseconds(5000), false, "Get \""},
        {"body too slow", R"({"version":"9.9.9"})", milliseconds(5000), true, "Get \""},
    };
    for (const auto& c : cases) {
        vs.answer(200, c.body, c.delay, c.trickle);
        auto r = checkForUpdate();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(c.errorHas), std::string::npos) << c.name << ": " << r.error().message();
    }
}

// Whoever answers the check may send it on to https only: not to plain http, not to a file.
TEST(CheckForUpdate, FollowsRedirectsToHttpsOnly) {
    VersionServer vs;
    vs.answer(200, R"({"version":"9.9.9","download_url":"https://x/d"})");
    std::string closed;
    {
        VersionServer gone;
        closed = std::to_string(gone.port);
    }
    auto via = [&](const std::string& to) {
        return fetchVersionInfo("http://127.0.0.1:" + std::to_string(vs.port) + "/redirect?to=" + to);
    };
    for (std::string to : {vs.url(), std::string("file:///etc/hostname")}) {
        auto r = via(to);
        ASSERT_FALSE(r) << to;
        EXPECT_NE(r.error().message().find("not supported or disabled"), std::string::npos)
            << to << ": " << r.error().message();
    }
    // An https target is followed (and fails here only because nothing listens there).
    auto https = via("https://127.0.0.1:" + closed + "/version.json");
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().message().find("not supported or disabled"), std::string::npos)
        << https.error().message();
    EXPECT_NE(https.error().message().find("127.0.0.1"), std::string::npos) << https.error().message();
    // The first request itself may still be plain http (a test or staging server).
    EXPECT_OK(fetchVersionInfo(vs.url()));
}

TEST(WebURL, OnlyHttpAndHttpsWithAHost) {
    for (const char* ok : {"https://orvane.app/download", "http://127.0.0.1:8080/x?y=1#z", "HTTPS://Example.com"})
        EXPECT_OK(checkWebURL(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "http:///x", "http://?q",
                            "httpx://a", "https://a\nb", "https://a b", "mailto:a@b", "C:\\evil.exe"})
        EXPECT_ERROR(checkWebURL(bad), std::string("only http and https URLs can be opened: ") + bad) << bad;
}

TEST(CheckForUpdate, NoServerRejects) {
    int port;
    {
        // A port that was just free: nothing listens there any more.
        VersionServer vs;
        port = vs.port;
    }
    auto r = fetchVersionInfo("http://127.0.0.1:" + std::to_string(port) + "/version.json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Get \""), std::string::npos) << r.error().message();
}

}  // namespace
