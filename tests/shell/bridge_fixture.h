#pragma once
// A bridge server on loopback with a few bound operations and media routes, and a raw
// connection for requests a client library would not send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/bridge_server.h"

namespace orvane::shell::testing {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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

    std::string token;

    explicit Bridge(bool ready = true, std::string tok = kToken, UploadHook upload = {}) : token(std::move(tok)) {
        bindings.bind("Touch", [this]() { return ++touched; });
        BridgeConfig c;
        c.token = token;
        c.upload = std::move(upload);
        c.assets = {
            {"/index.html", "text/html; charset=utf-8", "<html>front</html>"},
            {"/assets/app-1.js", "text/javascript; charset=utf-8", "console.log(1)"},
        };
        c.routes = {
            {"/audio/",
             [this](const httplib::Request&, httplib::Response& r) {
                 ++audioHits;
                 r.set_content("audio", "text/plain");
             }},
            {"/generated/",
             [this](const httplib::Request&, httplib::Response& r) {
                 ++generatedHits;
                 r.set_content("generated", "text/plain");
             }},
        };
        server = std::make_unique<BridgeServer>(std::move(c), bindings, hub);
        auto s = server->start();
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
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

// Sends as much as the server takes; it may stop reading and answer first.
inline void sendAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace orvane::shell::testing
