#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

#include "shell/bridge_server.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Waits up to 20 s for cond; generous for a loaded machine.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 400; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

struct Bridge {
    Bindings bindings;
    EventHub hub;
    std::atomic<int> touched{0};
    std::atomic<int> audioHits{0};
    std::atomic<int> generatedHits{0};
    std::unique_ptr<BridgeServer> server;

    explicit Bridge(bool ready = true) {
        bindings.bind("Touch", [this]() { return ++touched; });
        BridgeConfig c;
        c.token = kToken;
        c.assets = {
            {"/index.html", "text/html; charset=utf-8", "<html>front</html>"},
            {"/assets/app-1.js", "text/javascript; charset=utf-8", "console.log(1)"},
        };
        c.routes = {
            {"/audio/", [this](const httplib::Request&, httplib::Response& r) {
                 ++audioHits;
                 r.set_content("audio", "text/plain");
             }},
            {"/generated/", [this](const httplib::Request&, httplib::Response& r) {
                 ++generatedHits;
                 r.set_content("generated", "text/plain");
             }},
        };
        server = std::make_unique<BridgeServer>(std::move(c), bindings, hub);
        auto s = server->start();
        EXPECT_OK(s) << (s ? "" : s.error().message());
        if (ready) {
            server->markReady();
        }
    }
    int port() const { return server->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(20, 0);
        return c;
    }
};

// A raw connection: for requests a client library would not send, and connections that are
// left open on purpose.
struct RawConn {
    int fd = -1;
    explicit RawConn(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConn() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Reads until text appears (or the peer closes / the timeout passes).
    std::string readUntil(const std::string& text) {
        std::string got;
        char buf[4096];
        while (got.find(text) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(BridgeSecurity, RefusesWhatIsNotOurOwnFrontEnd) {
    Bridge b;
    const std::string self = "http://" + b.host();
    const std::string cookie = std::string(kSessionCookie) + "=" + kToken;
    struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        int status;
        bool runs;
    } cases[] = {
        {"no token", "POST", "/bridge/call/Touch", {}, 403, false},
        {"wrong token", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", std::string(64, 'f')}}, 403, false},
        {"wrong cookie", "POST", "/bridge/call/Touch", {{"Cookie", std::string(kSessionCookie) + "=nope"}}, 403, false},
        {"foreign host", "POST", "/bridge/call/Touch",
         {{"X-Orvane-Token", kToken}, {"Host", "attacker.example:" + std::to_string(b.port())}}, 403, false},
        {"other port", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", kToken}, {"Host", "127.0.0.1:1"}}, 403, false},
        {"cross-origin post", "POST", "/bridge/call/Touch",
         {{"Cookie", cookie}, {"Origin", "http://attacker.example"}}, 403, false},
        {"null origin", "POST", "/bridge/call/Touch", {{"Cookie", cookie}, {"Origin", "null"}}, 403, false},
        {"events without token", "GET", "/bridge/events", {}, 403, false},
        {"media without token", "GET", "/audio/x", {}, 403, false},
        {"assets without token", "GET", "/", {}, 403, false},
        {"wrong token in url", "GET", "/?token=abc", {}, 403, false},
        {"same-origin post", "POST", "/bridge/call/Touch", {{"Cookie", cookie}, {"Origin", self}}, 200, true},
        {"header token", "POST", "/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, 200, true},
        {"localhost host", "POST", "/bridge/call/Touch",
         {{"X-Orvane-Token", kToken}, {"Host", "localhost:" + std::to_string(b.port())}}, 200, true},
    };
    for (const auto& c : cases) {
        auto cli = b.client();
        int before = b.touched.load();
        auto res = c.method == "POST" ? cli.Post(c.path.c_str(), c.headers, "[]", "application/json")
                                      : cli.Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(b.touched.load() - before, c.runs ? 1 : 0) << c.name;
    }
    EXPECT_EQ(b.audioHits.load(), 0);
}

TEST(BridgeSecurity, TokenInURLSetsTheSessionCookieAndRedirects) {
    Bridge b;
    auto cli = b.client();
    auto res = cli.Get((std::string("/?token=") + kToken).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find(std::string(kSessionCookie) + "=" + kToken), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    auto page = cli.Get("/", {{"Cookie", std::string(kSessionCookie) + "=" + kToken}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<html>front</html>");
}

TEST(BridgeSecurity, OversizedBodiesAreRefusedUnread) {
    Bridge b;
    auto cli = b.client();
    std::string big(kMaxCallBody + 1, ' ');
    auto res = cli.Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, big, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(b.touched.load(), 0);
}

TEST(BridgeCalls, AnswersResultOrErrorObjects) {
    Bridge b;
    b.bindings.bind("Fail", []() -> Status { return fail("no such project"); });
    auto cli = b.client();
    httplib::Headers h{{"X-Orvane-Token", kToken}};
    struct Case {
        const char* path;
        const char* body;
        nlohmann::json expected;
    } cases[] = {
        {"/bridge/call/Touch", "[]", {{"result", 1}}},
        {"/bridge/call/Fail", "[]", {{"error", "no such project"}}},
        {"/bridge/call/Missing", "[]", {{"error", "unknown operation: Missing"}}},
        {"/bridge/call/Touch", "[1]", {{"error", "Touch: expected 0 arguments, got 1"}}},
        {"/bridge/call/Touch", "{not json", {{"error", "Touch: the arguments are not valid JSON"}}},
    };
    for (const auto& c : cases) {
        auto res = cli.Post(c.path, h, c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(nlohmann::json::parse(res->body), c.expected) << c.path << " " << c.body;
    }
}

TEST(BridgeCalls, AreHeldUntilReadyThenRunConcurrently) {
    Bridge b(/*ready=*/false);
    std::atomic<int> running{0}, peak{0}, done{0};
    b.bindings.bind("Slow", [&]() {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(400ms);
        --running;
        return ++done;
    });
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            auto cli = b.client();
            auto res = cli.Post("/bridge/call/Slow", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
            if (res && res->status == 200 && nlohmann::json::parse(res->body).contains("result")) {
                ++ok;
            }
        });
    }
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(done.load(), 0) << "a call ran before the startup hook returned";
    b.server->markReady();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 4);
    EXPECT_GT(peak.load(), 1);
}

TEST(BridgeEvents, ReachEveryListenerInOrder) {
    Bridge b;
    constexpr int kEvents = 20;
    auto listen = [&](std::string& got) {
        auto cli = b.client();
        cli.Get("/bridge/events", {{"X-Orvane-Token", kToken}}, [&](const char* data, size_t n) {
            got.append(data, n);
            return got.find("\"n\":" + std::to_string(kEvents - 1) + "}") == std::string::npos;
        });
    };
    std::string a, c;
    std::thread ta([&] { listen(a); });
    std::thread tc([&] { listen(c); });
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 2; }));
    std::thread emitter([&] {
        for (int i = 0; i < kEvents; ++i) {
            b.hub.Emit("job_event", {{"n", i}});
        }
    });
    emitter.join();
    ta.join();
    tc.join();
    for (const std::string* got : {&a, &c}) {
        std::size_t pos = 0;
        for (int i = 0; i < kEvents; ++i) {
            std::string frame = "event: job_event\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
            auto at = got->find(frame, pos);
            ASSERT_NE(at, std::string::npos) << "event " << i << " missing or out of order in:\n" << *got;
            pos = at + frame.size();
        }
    }
}

TEST(BridgeEvents, AVanishedListenerIsDropped) {
    Bridge b;
    {
        RawConn conn(b.port());
        conn.send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n\r\n");
        EXPECT_NE(conn.readUntil(": open").find(": open"), std::string::npos);
        ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 1; }));
    }
    EXPECT_TRUE(eventually([&] {
        b.hub.Emit("ping", nullptr);
        return b.hub.listenerCount() == 0;
    }));
}

TEST(BridgeCapacity, OpenStreamsAndIdleConnectionsDoNotStarveCalls) {
    Bridge b;
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<RawConn>(b.port());
        c->send("GET /bridge/events HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken + "\r\n\r\n");
        held.push_back(std::move(c));
    }
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<RawConn>(b.port());
        c->send("POST /bridge/call/Touch HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Orvane-Token: " + kToken +
                "\r\nContent-Length: 2\r\n\r\n[]");
        EXPECT_NE(c->readUntil("}").find("result"), std::string::npos);
        held.push_back(std::move(c));  // kept alive, idle
    }
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 16; }));
    auto cli = b.client();
    auto res = cli.Post("/bridge/call/Touch", {{"X-Orvane-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"result", 9}}));
}

TEST(BridgeRoutes, MediaPrefixesComeBeforeAssets) {
    Bridge b;
    auto cli = b.client();
    httplib::Headers h{{"X-Orvane-Token", kToken}};
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
    } cases[] = {
        {"/audio/", 200, "audio", "text/plain"},
        {"/audio/0b7c", 200, "audio", "text/plain"},
        {"/generated/42", 200, "generated", "text/plain"},
        {"/audiofile", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/projects/x/audio", 200, "<html>front</html>", "text/html; charset=utf-8"},
        {"/assets/app-1.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/assets/gone.js", 404, "not found\n", "text/plain; charset=utf-8"},
        {"/logo.png", 404, "not found\n", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto res = cli.Get(c.path, h);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    auto icon = cli.Get("/favicon.ico");  // asked before the cookie exists
    ASSERT_TRUE(icon);
    EXPECT_LT(icon->status, 300);
}

TEST(BridgeServer, StopEndsOpenStreamsPromptly) {
    Bridge b;
    std::thread listener([&] {
        auto cli = b.client();
        cli.Get("/bridge/events", {{"X-Orvane-Token", kToken}}, [](const char*, size_t) { return true; });
    });
    ASSERT_TRUE(eventually([&] { return b.hub.listenerCount() == 1; }));
    b.server->stop();  // would hang for ever if a stream blocked without a timeout
    listener.join();
}

}  // namespace
