#include "system/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <sstream>

#ifndef _WIN32
#include <sys/file.h>
#endif

#include "system/environment.h"

namespace orvane {

namespace {

Status rewrite(int fd, const std::string& path, const std::string& content) {
    if (::ftruncate(fd, 0) != 0) return fail(files::sysError("truncate", path, errno));
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(files::sysError("seek", path, errno));
    return files::writeAll(fd, content.data(), content.size(), path);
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
