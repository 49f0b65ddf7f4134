// The lobby under the bridge: connections between requests wait without a worker, for as long as
// the keep-alive promises, within a limit on open connections; heads that never complete and a
// stop are both dealt with at once. A handler's file span follows its head from the page cache.

#include "shell/lobby_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/bridge_fixture.h"
#include "support/testing.h"
#include "system/file_span.h"

namespace {

using namespace std::chrono_literals;
using orvane::shell::LobbyLimits;
using orvane::shell::LobbyServer;
using orvane::shell::testing::eventually;
using orvane::shell::testing::RawConn;

// A lobby with a handful of workers, serving GET /n (a counter), GET /stream (an answer that
// never ends by itself) and GET /file?from=A&length=N (N bytes of file from A, handed to the lobby
// as a file span; N may claim more than the file holds).
struct Lobby {
    std::atomic<int> served{0};
    std::unique_ptr<LobbyServer> server;
    std::thread thread;
    int port = 0;

    explicit Lobby(LobbyLimits limits, std::string file = {}) : server(std::make_unique<LobbyServer>(limits)) {
        auto& r = server->routes();
        r.Get("/file", [file](const httplib::Request& req, httplib::Response& res) {
            auto* sink = orvane::files::FileSpanSink::current();
            auto fd = std::make_shared<orvane::Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!sink || !*fd) {
                res.status = 500;
                return;
            }
            std::string length = req.get_param_value("length");
            res.set_header("Content-Length", length);
            res.set_header("Content-Type", "application/octet-stream");
            sink->sendAfterHead(fd, std::stoll(req.get_param_value("from")), std::stoll(length));
        });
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

std::string bodyOf(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 31 + i / 251) & 0xff);
    return s;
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

TEST(Lobby, AFileSpanFollowsItsHeadAndTheConnectionIsKept) {
    orvane::testing::TempDir tmp;
    // Larger than the socket's buffers, so that the lobby waits for the reader on the way.
    const std::string bytes = patterned(6 << 20);
    orvane::testing::writeFile(tmp.file("f"), bytes);
    Lobby l(LobbyLimits{.workers = 2}, tmp.file("f"));
    RawConn c(l.port);
    const std::size_t from = 12345, length = (5 << 20) + 7;
    // The next request is already waiting behind the first when its body is sent.
    c.send(get("/file?from=" + std::to_string(from) + "&length=" + std::to_string(length)) + get("/n"));
    std::string first = answer(c);
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 200);
    EXPECT_NE(first.find("Keep-Alive: timeout=75"), std::string::npos);
    const std::string head = first.substr(0, first.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Length: "), head.rfind("Content-Length: ")) << head;
    EXPECT_TRUE(bodyOf(first) == bytes.substr(from, length)) << bodyOf(first).size() << " bytes";
    EXPECT_TRUE(answer(c).ends_with("\r\n\r\n1"));
    c.send(get("/file?from=0&length=3"));
    EXPECT_EQ(bodyOf(answer(c)), bytes.substr(0, 3));
}

TEST(Lobby, AFileShorterThanItsHeadSaysEndsTheConnection) {
    orvane::testing::TempDir tmp;
    orvane::testing::writeFile(tmp.file("f"), patterned(1000));
    Lobby l(LobbyLimits{.workers = 2}, tmp.file("f"));
    RawConn c(l.port);
    c.send(get("/file?from=900&length=500"));
    std::string got = c.readUntil("never sent");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(bodyOf(got).size(), 100u);
    EXPECT_TRUE(closedByPeer(c));
}

TEST(Lobby, StopEndsAFileBodyThatTheClientDoesNotRead) {
    orvane::testing::TempDir tmp;
    {
        // Sparse: a large file that costs no disk.
        int fd = ::open(tmp.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    auto l = std::make_unique<Lobby>(LobbyLimits{.workers = 2, .writeTimeout = 60s}, tmp.file("f"));
    RawConn c(l->port);
    c.send(get("/file?from=0&length=" + std::to_string(1 << 30)));
    ASSERT_TRUE(c.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
    // The client reads no more: the lobby waits on a full socket far longer than this test may.
    auto started = std::chrono::steady_clock::now();
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::string rest = c.readUntil("never sent");
    EXPECT_TRUE(closedByPeer(c)) << rest.size() << " bytes after the stop";
}

}  // namespace
