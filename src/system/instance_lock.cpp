#include "system/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include "core/log.h"
#include "system/environment.h"

namespace orvane {

namespace {

Status rewrite(int fd, const std::string& path, const std::string& content) {
    if (::ftruncate(fd, 0) != 0) return fail(files::sysError("truncate", path, errno));
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(files::sysError("seek", path, errno));
    return files::writeAll(fd, content.data(), content.size(), path);
}

// FNV-1a: stable across builds, so an instance started by a newer build still finds an older one.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

InstanceLock::Holder readHolder(int fd) {
    InstanceLock::Holder h;
    std::string text;
    char buf[512];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0 && text.size() < 4096) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    std::istringstream in(text);
    in >> h.pid;
    in >> h.address;
    return h;
}

}  // namespace

bool showPeerTrusted(unsigned peerUID, unsigned ownUID) { return peerUID == ownUID; }

std::string showSocketName(const std::string& dataRoot) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(dataRoot, ec);
    return fmt::format("orvane-show-{:016x}", fnv1a(ec ? dataRoot : canonical.string()));
}

Result<InstanceLock> InstanceLock::acquire(const std::string& dataRoot, Holder* holder) {
    std::string path = joinPath(dataRoot, kFileName);
#ifdef _WIN32
    // LockFileEx on a handle opened with CreateFileW would serve the same purpose; this build
    // does not take the lock.
    (void)holder;
    return InstanceLock(files::Fd(), path);
#else
    files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(files::sysError("open", path, errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(files::sysError("lock", path, errno));
        Holder h = readHolder(fd.get());
        if (holder) *holder = h;
        std::string where = h.address.empty() ? "" : " at " + h.address;
        return failf("Orvane is already running (pid {}){}", h.pid, where);
    }
    TRY(rewrite(fd.get(), path, fmt::format("{}\n", ::getpid())));
    return InstanceLock(std::move(fd), path);
#endif
}

Status InstanceLock::setAddress(const std::string& address) {
    if (!fd_.valid()) return {};
    return rewrite(fd_.get(), path_, fmt::format("{}\n{}\n", ::getpid(), address));
}

}  // namespace orvane

// ---- showing the running instance ----

#ifndef _WIN32

namespace orvane {

namespace {

constexpr int kAnswerWaitMs = 3000;

socklen_t showAddress(const std::string& dataRoot, sockaddr_un& addr) {
    std::string name = showSocketName(dataRoot);
    addr = {};
    addr.sun_family = AF_UNIX;
    addr.sun_path[0] = '\0';  // abstract namespace
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Reads until a newline, end of file, or the deadline; the line without its newline.
std::string readLine(int fd, int waitMs) {
    std::string line;
    char c;
    while (line.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) break;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

bool writeText(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The user of the process at the other end of a connected socket: for a connection, the
// process that listens; for an accepted one, the process that connected.
std::optional<uid_t> peerUID(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
    return peer.uid;
}

}  // namespace

bool InstanceLock::askHolderToShow(const std::string& dataRoot) {
    files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_un addr;
    socklen_t len = showAddress(dataRoot, addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    // Before anything is sent: a process of another user that took the name would otherwise
    // learn that we start, and its "ok" would end this start for nothing.
    auto listener = peerUID(fd.get());
    if (!listener || !showPeerTrusted(*listener, ::geteuid())) {
        log::line(listener ? fmt::format("The show request socket belongs to another user (uid {}); it was not asked",
                                         *listener)
                           : std::string("The show request socket does not say whose it is; it was not asked"));
        return false;
    }
    if (!writeText(fd.get(), "show\n")) return false;
    return readLine(fd.get(), kAnswerWaitMs) == "ok";
}

struct ShowRequests::State {
    files::Fd listener;
    files::Fd wakeRead, wakeWrite;
    std::function<void()> onShow;
    std::thread thread;

    void serve() {
        for (;;) {
            pollfd p[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            files::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) continue;
            auto asker = peerUID(conn.get());
            if (!asker || !showPeerTrusted(*asker, ::geteuid())) continue;
            if (readLine(conn.get(), 1000) != "show") continue;
            log::line("A second start asked to show this instance");
            if (onShow) onShow();
            writeText(conn.get(), "ok\n");
        }
    }
};

ShowRequests::ShowRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}

ShowRequests::~ShowRequests() {
    if (!state_) return;
    // Wakes the listener's poll; if even this write failed the thread would never end, but a
    // pipe that nobody has read from has room for one byte.
    (void)!::write(state_->wakeWrite.get(), "x", 1);
    if (state_->thread.joinable()) state_->thread.join();
}

Result<std::unique_ptr<ShowRequests>> ShowRequests::listen(const std::string& dataRoot, std::function<void()> onShow) {
    auto st = std::make_unique<State>();
    st->onShow = std::move(onShow);
    st->listener = files::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!st->listener.valid()) return failf("show requests: socket: {}", std::strerror(errno));
    sockaddr_un addr;
    socklen_t len = showAddress(dataRoot, addr);
    if (::bind(st->listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(st->listener.get(), 4) != 0) {
        return failf("show requests: listen: {}", std::strerror(errno));
    }
    int w[2];
    if (::pipe2(w, O_CLOEXEC) != 0) return failf("show requests: pipe: {}", std::strerror(errno));
    st->wakeRead = files::Fd(w[0]);
    st->wakeWrite = files::Fd(w[1]);
    State* raw = st.get();
    st->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<ShowRequests>(new ShowRequests(std::move(st)));
}

}  // namespace orvane

#else

namespace orvane {

bool InstanceLock::askHolderToShow(const std::string&) { return false; }

struct ShowRequests::State {};
ShowRequests::ShowRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
ShowRequests::~ShowRequests() = default;
Result<std::unique_ptr<ShowRequests>> ShowRequests::listen(const std::string&, std::function<void()>) {
    return std::unique_ptr<ShowRequests>(new ShowRequests(std::make_unique<State>()));
}

}  // namespace orvane

#endif
