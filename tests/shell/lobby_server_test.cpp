// The lobby under the bridge: connections between requests wait without a worker, for as long as
// the keep-alive promises, within a limit on open connections; heads that never complete and a
// stop are both dealt with at once.

#include "shell/lobby_server.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/bridge_fixture.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using orvane::shell::LobbyLimits;
using orvane::shell::LobbyServer;
using orvane::shell::testing::eventually;
using orvane::shell::testing::RawConn;

// A lobby with a handful of workers, serving GET /n (a counter) and GET /stream (an answer that
// never ends by itself).
struct Lobby {
    std::atomic<int> served{0};
    std::unique_ptr<LobbyServer> server;
    std::thread thread;
    int port = 0;

    explicit Lobby(LobbyLimits limits) : server(std::make_unique<LobbyServer>(limits)) {
        auto& r = server->routes();
        r.Get("/n", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::to_string(++served), "text/plain");
        });
        r.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(10ms);
                return sink.write("x", 1);
            });
        });
        auto bound = server->bind("127.0.0.1", 0);
        EXPECT_OK(bound);
        port = bound ? *bound : 0;
        thread = std::thread([this] { server->run(); });
    }
    ~Lobby() {
        server->stop();
        thread.join();
    }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// One answer on a kept connection: its head, and a body of the length the head declares.
std::string answer(RawConn& c) {
    std::string got = c.readUntil("\r\n\r\n");
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return got;
    auto at = got.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    while (got.size() < end + 4 + length) {
        char buf[256];
        ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, end + 4 + length - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool closedByPeer(const RawConn& c) {
    char b;
    ssize_t n = ::recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(Lobby, IdleKeptConnectionsOutnumberTheWorkersAndStayUsable) {
    Lobby l(LobbyLimits{.workers = 2});
    // Three times as many kept connections as workers, each idle after one answer.
    std::vector<std::unique_ptr<RawConn>> kept;
    for (int i = 0; i < 6; ++i) {
        kept.push_back(std::make_unique<RawConn>(l.port));
        kept.back()->send(get("/n"));
        std::string a = answer(*kept.back());
        ASSERT_TRUE(a.starts_with("HTTP/1.1 200")) << a;
        // What the answer promises is what the lobby keeps to.
        EXPECT_NE(a.find("Keep-Alive: timeout=75, max=100"), std::string::npos) << a;
        EXPECT_EQ(a.find("Connection: close"), std::string::npos) << a;
    }
    ASSERT_TRUE(eventually([&] { return l.server->waiting() == kept.size(); }));

    // Longer than a browser keeps an unused connection, and than this lobby used to.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(l.server->waiting(), kept.size());

    RawConn fresh(l.port);
    fresh.send(get("/n"));
    EXPECT_TRUE(answer(fresh).ends_with("\r\n\r\n7")) << "a new connection while every worker's worth is idle";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_FALSE(closedByPeer(*kept[i])) << "connection " << i;
        kept[i]->send(get("/n"));
        EXPECT_TRUE(answer(*kept[i]).ends_with("\r\n\r\n" + std::to_string(8 + i))) << "connection " << i;
    }
}

TEST(Lobby, PipelinedRequestsAreAnsweredInOrder) {
    Lobby l(LobbyLimits{.workers = 2});
    RawConn c(l.port);
    c.send(get("/n") + get("/n") + get("/n"));
    std::string got = c.readUntil("\r\n\r\n3");
    auto one = got.find("\r\n\r\n1"), two = got.find("\r\n\r\n2"), three = got.find("\r\n\r\n3");
    ASSERT_NE(three, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

TEST(Lobby, AnUnfinishedHeadIsDroppedAnIdleConnectionIsNot) {
    Lobby l(LobbyLimits{.workers = 2, .headTime = 500ms});
    RawConn idle(l.port), kept(l.port), trickle(l.port);
    kept.send(get("/n"));
    ASSERT_TRUE(answer(kept).starts_with("HTTP/1.1 200"));
    trickle.send("GET /n HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and nothing more
    EXPECT_TRUE(eventually([&] { return closedByPeer(trickle); }));
    // An opened connection that sends nothing counts as a head not begun: it gets the head time.
    EXPECT_TRUE(closedByPeer(idle));
    EXPECT_FALSE(closedByPeer(kept));
    kept.send(get("/n"));
    EXPECT_TRUE(answer(kept).starts_with("HTTP/1.1 200"));
}

TEST(Lobby, ANewConnectionBeyondTheLimitTakesTheLongestIdlePlace) {
    Lobby l(LobbyLimits{.workers = 2, .maxConnections = 3});
    std::vector<std::unique_ptr<RawConn>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<RawConn>(l.port));
        kept.back()->send(get("/n"));
        ASSERT_TRUE(answer(*kept.back()).starts_with("HTTP/1.1 200"));
        std::this_thread::sleep_for(20ms);  // an order of idleness
    }
    RawConn late(l.port);
    late.send(get("/n"));
    EXPECT_TRUE(answer(late).starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(eventually([&] { return closedByPeer(*kept[0]); }));
    for (int i : {1, 2}) {
        kept[i]->send(get("/n"));
        EXPECT_TRUE(answer(*kept[i]).starts_with("HTTP/1.1 200")) << "connection " << i;
    }
}

TEST(Lobby, StopClosesKeptConnectionsAndEndsStreamedAnswers) {
    auto l = std::make_unique<Lobby>(LobbyLimits{.workers = 2});
    RawConn kept(l->port), streaming(l->port);
    kept.send(get("/n"));
    ASSERT_TRUE(answer(kept).starts_with("HTTP/1.1 200"));
    streaming.send(get("/stream"));
    ASSERT_NE(streaming.readUntil("\r\nx\r\n").find("\r\nx\r\n"), std::string::npos);

    // The keep-alive is far longer than this test may wait: only a stop that closes at once passes.
    std::thread stopping([&] { l.reset(); });
    EXPECT_TRUE(eventually([&] { return closedByPeer(kept); }));
    std::string rest = streaming.readUntil("never sent");
    EXPECT_TRUE(eventually([&] { return closedByPeer(streaming); })) << rest.size() << " bytes after the stop";
    stopping.join();
}

}  // namespace
