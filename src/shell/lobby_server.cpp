#include "shell/lobby_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <httplib.h>

#include <fmt/format.h>

#include "system/file_span.h"

namespace orvane::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int msUntil(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

bool waitFor(int sock, short events, std::chrono::milliseconds limit) {
    pollfd p{sock, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(limit.count()));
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

// A connection as the library's request processor sees it: first the bytes the lobby already
// read, then the socket, with the lobby's time-outs. The socket does not block: each call tries
// first and waits only when the peer is not ready, so a request costs no poll it does not need.
// A file body handed over by the handler follows the head straight from the page cache.
class BufferedSocketStream : public httplib::Stream, public files::FileSpanSink {
public:
    BufferedSocketStream(int sock, std::string head, const LobbyLimits& limits, const std::atomic<bool>& stopping)
        : sock_(sock), head_(std::move(head)), limits_(limits), stopping_(stopping) {}

    bool is_readable() const override { return at_ < head_.size() || waitFor(sock_, POLLIN, limits_.readTimeout); }
    // What a streamed answer's DataSink::is_writable reports: a provider that asks stops at a stop.
    bool is_writable() const override { return !stopping_.load() && waitFor(sock_, POLLOUT, limits_.writeTimeout); }
    ssize_t read(char* ptr, size_t size) override {
        if (at_ < head_.size()) {
            size_t n = std::min(size, head_.size() - at_);
            std::memcpy(ptr, head_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(sock_, POLLIN, limits_.readTimeout)) return -1;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        ++writes_;
        // The head of an answer whose file body follows waits for the body's first bytes, so
        // that the two leave in the same segments.
        const int flags = MSG_NOSIGNAL | (body_.file ? MSG_MORE : 0);
        for (;;) {
            ssize_t n = ::send(sock_, ptr, size, flags);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(sock_, POLLOUT, limits_.writeTimeout)) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    int socket() const override { return sock_; }

    void sendAfterHead(std::shared_ptr<const Fd> file, std::int64_t offset, std::int64_t length) override {
        body_ = {std::move(file), offset, length};
    }
    bool hasFileBody() const { return body_.file != nullptr; }
    // Sends the file body; false when the connection cannot be kept (peer gone or too slow, the
    // file shorter than the head said, a stop).
    bool sendFileBody() {
        // From here on the answer counts as streamed: a stop cuts it at once.
        writes_ += 2;
        auto file = std::move(body_.file);
        off_t at = off_t(body_.offset);
        std::int64_t left = body_.length;
        while (left > 0) {
            if (stopping_.load()) return false;
            ssize_t n = ::sendfile(sock_, file->get(), &at, size_t(std::min<std::int64_t>(left, 1 << 30)));
            if (n > 0) {
                left -= n;
                ++writes_;
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(sock_, POLLOUT, limits_.writeTimeout))
                return false;
        }
        return true;
    }

    // Bytes read ahead that belong to the next request.
    std::string unread() const { return head_.substr(std::min(at_, head_.size())); }
    // A plain answer is its head and its body, written back to back; a third write is a piece of
    // a streamed body.
    const std::atomic<std::size_t>& writes() const { return writes_; }

private:
    struct FileBody {
        std::shared_ptr<const Fd> file;
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };

    int sock_;
    std::string head_;
    size_t at_ = 0;
    const LobbyLimits& limits_;
    const std::atomic<bool>& stopping_;
    std::atomic<std::size_t> writes_{0};
    FileBody body_;
};

}  // namespace

// Routing and answering stay the library's: a request is handed over as a stream whose head is
// complete, which is what process_request reads.
struct LobbyServer::Router : httplib::Server {
    using httplib::Server::process_request;
};

LobbyServer::LobbyServer(LobbyLimits limits)
    : limits_(limits),
      router_(std::make_unique<Router>()),
      workers_(std::make_unique<httplib::ThreadPool>(limits.workers)) {
    // What the answers' Keep-Alive header announces; the lobby is what keeps to it.
    router_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.keepAlive).count());
    router_->set_keep_alive_max_count(limits_.maxRequests);
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(p[0]);
        wakeWrite_.reset(p[1]);
    }
}

LobbyServer::~LobbyServer() {
    stop();
    teardown();
}

httplib::Server& LobbyServer::routes() { return *router_; }

Result<int> LobbyServer::bind(const std::string& host, int port) {
    // The library creates the socket, with its own choice of address family and listen backlog,
    // and hands it to this callback before binding: that is how the lobby learns the descriptor.
    int sock = -1;
    router_->set_socket_options([&sock](int s) {
        // The library's default adds SO_REUSEPORT, which would let a second process share (and
        // answer on) our port; only address reuse after a restart is wanted.
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        sock = s;
    });
    int bound = port == 0 ? router_->bind_to_any_port(host) : (router_->bind_to_port(host, port) ? port : -1);
    router_->set_socket_options([](int) {});  // the one above points into this frame
    if (bound <= 0 || sock < 0) return failf("cannot bind {}:{}", host, port);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    listen_.reset(sock);
    return bound;
}

void LobbyServer::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake();
}

std::size_t LobbyServer::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
}

void LobbyServer::run() {
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        Clock::time_point next = now + 60s;
        fds.clear();
        fds.push_back({wakeRead_.get(), POLLIN, 0});
        bool accepting = now >= acceptPausedUntil_;
        if (!accepting) next = std::min(next, acceptPausedUntil_);
        fds.push_back({accepting ? listen_.get() : -1, POLLIN, 0});  // poll skips a negative descriptor
        {
            std::lock_guard lk(mu_);
            if (stopping_) break;
            for (const auto& [sock, w] : waiting_) {
                fds.push_back({sock, POLLIN, 0});
                next = std::min(next, w.deadline);
            }
        }
        int n = ::poll(fds.data(), fds.size(), msUntil(next));
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {}
        }
        if (fds[1].revents != 0) acceptAll();
        std::vector<Waiting> ready, dropped;
        {
            std::lock_guard lk(mu_);
            if (stopping_) break;
            now = Clock::now();
            for (size_t i = 2; i < fds.size(); ++i) {
                auto it = waiting_.find(fds[i].fd);
                if (it == waiting_.end()) continue;
                Waiting& w = it->second;
                bool keep = true;
                if (fds[i].revents != 0) {
                    keep = readHead(w);
                    if (keep && (headComplete(w.head) || w.head.size() >= limits_.maxHead)) {
                        ready.push_back(std::move(w));
                        waiting_.erase(it);
                        continue;
                    }
                }
                if (!keep || now >= w.deadline) {
                    dropped.push_back(std::move(w));
                    waiting_.erase(it);
                }
            }
        }
        for (auto& w : dropped) close(std::move(w.sock));
        for (auto& w : ready) dispatch(std::move(w));
    }
    teardown();
}

void LobbyServer::teardown() {
    std::call_once(tornDown_, [this] {
        std::map<int, Waiting> left;
        {
            std::unique_lock lk(mu_);
            stopping_ = true;
            left.swap(waiting_);
        }
        for (auto& [sock, w] : left) close(std::move(w.sock));
        {
            // The library ends a streamed answer only when a write fails, so a stalled media
            // request would otherwise hold the stop for a whole write time-out. A shut down
            // socket fails the next write; its worker still closes it.
            std::unique_lock lk(mu_);
            auto until = Clock::now() + limits_.stopGrace;
            for (;;) {
                for (const auto& [sock, writes] : serving_)
                    if (writes->load() > 2) ::shutdown(sock, SHUT_RDWR);
                if (serving_.empty() || Clock::now() >= until) break;
                servingDone_.wait_for(lk, 20ms);
            }
            for (const auto& [sock, writes] : serving_) ::shutdown(sock, SHUT_RDWR);
        }
        workers_->shutdown();
        listen_.reset();
    });
}

void LobbyServer::acceptAll() {
    for (;;) {
        Fd sock(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!sock) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: an idle connection gives up its own, or newcomers wait in
                // the backlog for a moment instead of waking the lobby in a busy loop.
                if (!makeRoom()) acceptPausedUntil_ = Clock::now() + 100ms;
            }
            return;
        }
        int yes = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        bool full;
        {
            std::lock_guard lk(mu_);
            full = open_ >= limits_.maxConnections;
        }
        if (full && !makeRoom()) continue;  // the newcomer is closed as it goes out of scope
        {
            std::lock_guard lk(mu_);
            ++open_;
        }
        admit(Waiting{.sock = std::move(sock),
                      .head = {},
                      .deadline = Clock::now() + limits_.headTime,
                      .served = 0,
                      .started = false});
    }
}

bool LobbyServer::makeRoom() {
    Fd victim;
    {
        std::lock_guard lk(mu_);
        auto oldest = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->second.started) continue;  // a head on its way is a request, not an idle wait
            if (oldest == waiting_.end() || it->second.deadline < oldest->second.deadline) oldest = it;
        }
        if (oldest == waiting_.end()) return false;
        victim = std::move(oldest->second.sock);
        waiting_.erase(oldest);
    }
    close(std::move(victim));
    return true;
}

void LobbyServer::admit(Waiting w) {
    // A pipelined request may already be whole.
    if (!w.head.empty() && (headComplete(w.head) || w.head.size() >= limits_.maxHead)) {
        dispatch(std::move(w));
        return;
    }
    {
        std::lock_guard lk(mu_);
        if (!stopping_) {
            int key = w.sock.get();
            waiting_.emplace(key, std::move(w));
        }
    }
    if (w.sock) {
        close(std::move(w.sock));
        return;
    }
    wake();
}

void LobbyServer::wake() {
    if (!wakeWrite_) return;
    char c = 1;
    (void)!::write(wakeWrite_.get(), &c, 1);
}

void LobbyServer::close(Fd sock) {
    ::shutdown(sock.get(), SHUT_RDWR);
    sock.reset();
    std::lock_guard lk(mu_);
    --open_;
}

bool LobbyServer::readHead(Waiting& w) {
    char buf[4096];
    size_t room = limits_.maxHead - std::min(limits_.maxHead, w.head.size());
    ssize_t n = ::recv(w.sock.get(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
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

void LobbyServer::dispatch(Waiting w) {
    // The pool takes copyable tasks only.
    auto shared = std::make_shared<Waiting>(std::move(w));
    workers_->enqueue([this, shared] { serve(std::move(*shared)); });
}

void LobbyServer::serve(Waiting w) {
    const int sock = w.sock.get();
    BufferedSocketStream stream(sock, std::move(w.head), limits_, stopping_);
    {
        std::lock_guard lk(mu_);
        if (!stopping_) serving_.emplace(sock, &stream.writes());
    }
    bool ok = false, last = true, connectionClosed = false;
    if (!stopping_) {
        last = ++w.served >= limits_.maxRequests;
        // Answers never leave this machine, so compressing them saves nothing; and the library
        // compresses with brotli at its slowest quality whenever the client offers it, which a
        // browser always does (1.3 s for the interface's main script, seconds for a long script's
        // lines). The client is told nothing is encoded by getting plain bodies.
        files::FileSpanSink::Scope direct(stream);
        ok = router_->process_request(stream, last, connectionClosed,
                                      [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
    }
    if (ok && stream.hasFileBody()) ok = !stopping_ && stream.sendFileBody();
    {
        std::lock_guard lk(mu_);
        serving_.erase(sock);
    }
    servingDone_.notify_all();
    if (!ok || connectionClosed || last || stopping_) {
        close(std::move(w.sock));
        return;
    }
    admit(Waiting{.sock = std::move(w.sock),
                  .head = stream.unread(),
                  .deadline = Clock::now() + limits_.keepAlive,
                  .served = w.served,
                  .started = false});
}

}  // namespace orvane::shell
