#include "shell/lobby_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Runs each accepted connection's task on the accepting thread: the task only hands the
// connection to the lobby, which never blocks.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

int msUntil(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

bool waitFor(int sock, short events, time_t sec, time_t usec) {
    pollfd p{sock, events, 0};
    int ms = static_cast<int>(sec * 1000 + usec / 1000);
    for (;;) {
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &n)
                 : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// A connection as the library's request reader sees it: first the bytes the lobby already read,
// then the socket, with the server's time-outs.
class BufferedSocketStream : public httplib::Stream {
public:
    BufferedSocketStream(int sock, std::string head, time_t readSec, time_t readUsec, time_t writeSec, time_t writeUsec)
        : sock_(sock),
          head_(std::move(head)),
          readSec_(readSec),
          readUsec_(readUsec),
          writeSec_(writeSec),
          writeUsec_(writeUsec) {}

    bool is_readable() const override { return at_ < head_.size() || waitFor(sock_, POLLIN, readSec_, readUsec_); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeSec_, writeUsec_); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ < head_.size()) {
            size_t n = std::min(size, head_.size() - at_);
            std::memcpy(ptr, head_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        for (;;) {
            ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    int socket() const override { return sock_; }

    // Bytes read ahead that belong to the next request.
    std::string unread() const { return head_.substr(std::min(at_, head_.size())); }

private:
    int sock_;
    std::string head_;
    size_t at_ = 0;
    time_t readSec_, readUsec_, writeSec_, writeUsec_;
};

void closeSocket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

}  // namespace

LobbyServer::LobbyServer(LobbyLimits limits)
    : limits_(limits), workers_(std::make_unique<httplib::ThreadPool>(limits.workers)) {
    new_task_queue = [] { return new InlineQueue; };
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = p[0];
        wakeWrite_ = p[1];
    }
    lobby_ = std::thread([this] { lobbyLoop(); });
}

LobbyServer::~LobbyServer() {
    closeLobby();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void LobbyServer::closeLobby() {
    std::map<int, Waiting> left;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        left.swap(waiting_);
    }
    wake();
    if (lobby_.joinable()) lobby_.join();
    for (auto& [sock, w] : left) closeSocket(sock);
    workers_->shutdown();
    // Requests that ended after the lobby closed have closed their own connections.
}

std::size_t LobbyServer::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

bool LobbyServer::process_and_close_socket(int sock) {
    admit(sock, Waiting{.head = {}, .deadline = Clock::now() + limits_.headTime, .served = 0, .started = false});
    return true;
}

void LobbyServer::admit(int sock, Waiting w) {
    // A pipelined request may already be whole.
    if (!w.head.empty() && (headComplete(w.head) || w.head.size() >= limits_.maxHead)) {
        dispatch(sock, std::move(w));
        return;
    }
    {
        std::lock_guard lk(mu_);
        if (!closed_) {
            waiting_.emplace(sock, std::move(w));
            sock = -1;
        }
    }
    if (sock >= 0) {
        closeSocket(sock);
        return;
    }
    wake();
}

void LobbyServer::wake() {
    if (wakeWrite_ < 0) return;
    char c = 1;
    (void)!::write(wakeWrite_, &c, 1);
}

void LobbyServer::lobbyLoop() {
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point next = Clock::now() + std::chrono::seconds(60);
        fds.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            for (const auto& [sock, w] : waiting_) {
                fds.push_back({sock, POLLIN, 0});
                next = std::min(next, w.deadline);
            }
        }
        int n = ::poll(fds.data(), fds.size(), msUntil(next));
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {}
        }
        std::vector<std::pair<int, Waiting>> ready, dropped;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            auto now = Clock::now();
            for (size_t i = 1; i < fds.size(); ++i) {
                auto it = waiting_.find(fds[i].fd);
                if (it == waiting_.end()) continue;
                Waiting& w = it->second;
                bool keep = true;
                if (fds[i].revents != 0) {
                    keep = readHead(fds[i].fd, w);
                    if (keep && (headComplete(w.head) || w.head.size() >= limits_.maxHead)) {
                        ready.emplace_back(it->first, std::move(w));
                        waiting_.erase(it);
                        continue;
                    }
                }
                if (!keep || now >= w.deadline) {
                    dropped.emplace_back(it->first, std::move(w));
                    waiting_.erase(it);
                }
            }
        }
        for (auto& [sock, w] : dropped) closeSocket(sock);
        for (auto& [sock, w] : ready) dispatch(sock, std::move(w));
    }
}

bool LobbyServer::readHead(int sock, Waiting& w) {
    char buf[4096];
    size_t room = limits_.maxHead - std::min(limits_.maxHead, w.head.size());
    ssize_t n = ::recv(sock, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;  // closed by the peer
    if (!w.started) {
        // The head time runs from the first byte, so that a connection the browser opened early,
        // or kept for its next request, still gets all of it.
        w.started = true;
        w.deadline = Clock::now() + limits_.headTime;
    }
    w.head.append(buf, static_cast<size_t>(n));
    return true;
}

bool LobbyServer::headComplete(const std::string& head) {
    return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

void LobbyServer::dispatch(int sock, Waiting w) {
    auto shared = std::make_shared<Waiting>(std::move(w));
    workers_->enqueue([this, sock, shared] { serve(sock, std::move(*shared)); });
}

void LobbyServer::serve(int sock, Waiting w) {
    BufferedSocketStream stream(sock, std::move(w.head), read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                write_timeout_usec_);
    bool last = ++w.served >= limits_.maxRequests;
    bool connectionClosed = false;
    bool ok = process_request(stream, last, connectionClosed, nullptr);
    if (!ok || connectionClosed || last || svr_sock_ == INVALID_SOCKET) {
        closeSocket(sock);
        return;
    }
    admit(sock, Waiting{.head = stream.unread(),
                        .deadline = Clock::now() + limits_.keepAlive,
                        .served = w.served,
                        .started = false});
}

}  // namespace orvane::shell
