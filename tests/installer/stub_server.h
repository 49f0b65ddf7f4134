/*
 * The constructor binds a listening socket and starts one thread, which accepts and handles
 * connections one at a time until the destructor sets stop_ and joins it. The descriptor, port and
 * reply settings are fixed before the thread starts, so only stop_ needs to be atomic. Connections
 * that must stay open collect in held_, which the destructor closes after the join.
 */
#pragma once
// A minimal HTTP listener on 127.0.0.1 for probe tests: it answers every request with one fixed
// status, or accepts connections and never answers, or sends the status and headers of a
// 100-byte body and then nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// The atomic member rules out copying and moving, so the this pointer captured by the thread stays
// valid.
class StubServer {
public:
    // Matters only for a nonzero status, since serve() handles status 0 first.
    enum class Body { sent, stalled };
    // status 0: accept and stay silent.
    explicit StubServer(int status, Body body = Body::sent) : status_(status), body_(body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed port asks the kernel for a free one; getsockname below reads back which it
        // chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() reads the members set above.
        thread_ = std::thread([this] { serve(); });
    }
    ~StubServer() {
        // The join must precede the closes: until then the thread may be polling fd_ or adding to
        // held_.
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/health") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // A loopback port that refuses connections (bound once, then released).
    static int refusedPort() {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout bounds how long an idle thread takes to notice stop_.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (status_ == 0) {
                // Closing it would give the client an end of stream instead of a wait.
                held_.push_back(c);
                continue;
            }
            std::string req;
            char buf[4096];
            // Reads to the blank line that ends the headers. After two silent seconds or a closed
            // stream the reply is sent anyway.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            if (body_ == Body::stalled) {
                std::string head = "HTTP/1.1 " + std::to_string(status_) + " Stub\r\nContent-Length: 100\r\n\r\n";
                (void)!::write(c, head.data(), head.size());
                held_.push_back(c);
                continue;
            }
            std::string resp =
                "HTTP/1.1 " + std::to_string(status_) + " Stub\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(c, resp.data(), resp.size());
            ::close(c);
        }
    }

    int status_;
    Body body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace orvane::testing
