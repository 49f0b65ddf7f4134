// Other programs on the machine can open connections to the bridge's port and do nothing with
// them, or trickle a request a byte at a time. Neither may keep the page's calls waiting, and the
// memory they cost must stay bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/testing.h"

using namespace std::chrono_literals;
using orvane::testing::AppProcess;
using orvane::testing::TempDir;

namespace {

int connectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True when the peer has closed the connection.
bool closedByPeer(int s) {
    char c;
    ssize_t n = ::recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

TEST(ConnectionFlood, IdleAndTricklingConnectionsDoNotDelayCallsOrGrowMemory) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.call("ListProjects").contains("result")) << app.err();
    const long before = app.residentKiB();

    constexpr int kIdle = 200, kSlow = 50;
    constexpr auto kFlood = 12s;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    // Idle connections, opened again whenever the server drops one, so that 200 are always open.
    std::thread idle([&] {
        std::vector<int> socks;
        for (int i = 0; i < kIdle; ++i) socks.push_back(connectTo(app.port()));
        while (!stop) {
            for (int& s : socks) {
                if (s >= 0 && !closedByPeer(s)) continue;
                if (s >= 0) ::close(s);
                s = connectTo(app.port());
                ++reopened;
            }
            std::this_thread::sleep_for(50ms);
        }
        for (int s : socks)
            if (s >= 0) ::close(s);
    });
    // A request's head, one byte a second on each connection.
    std::thread slow([&] {
        const std::string head = "GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                                 "\r\nX-Orvane-Token: " + app.token() + "\r\n\r\n";
        std::vector<int> socks;
        for (int i = 0; i < kSlow; ++i) socks.push_back(connectTo(app.port()));
        for (size_t at = 0; !stop && at < head.size(); ++at) {
            for (int s : socks)
                if (s >= 0) (void)::send(s, &head[at], 1, MSG_NOSIGNAL);
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
        }
        for (int s : socks)
            if (s >= 0) ::close(s);
    });

    // Once the flood has had time to take whatever it can take (when every connection held a
    // worker, calls here waited 20 s and more), a call must still be answered while it goes on.
    std::this_thread::sleep_for(5s);
    auto started = std::chrono::steady_clock::now();
    auto answer = app.call("GetAIServicesStatus", nlohmann::json::array(),
                           std::chrono::duration_cast<std::chrono::seconds>(kFlood - 5s));
    auto took = std::chrono::steady_clock::now() - started;
    const long during = app.residentKiB();
    stop = true;
    idle.join();
    slow.join();

    EXPECT_TRUE(answer.contains("result")) << answer.dump() << "\n" << app.err();
    std::printf("call during the flood: %lld ms; RSS %ld KiB before, %ld KiB during; %d idle reconnections\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), before,
                during, reopened.load());
    // 250 connections may cost buffers and a few threads, not a copy of anything per byte.
    EXPECT_LT(during - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
    EXPECT_TRUE(app.call("ListProjects").contains("result"));
    EXPECT_EQ(app.terminate().code, 0) << app.err();
}
