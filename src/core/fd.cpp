/*
 * Closes descriptors through the platform's call and keeps -1 as the mark for holding nothing, so
 * a descriptor has one owner at a time.
 */
#include "core/fd.h"

#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvane {

namespace {

int closeRaw(int fd) {
#ifdef _WIN32
    return ::_close(fd);
#else
    return ::close(fd);
#endif
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset(int fd) {
    if (fd_ >= 0) closeRaw(fd_);
    fd_ = fd;
}

Status Fd::close(const std::string& path) {
    if (fd_ < 0) return {};
    // release() empties the object before the close, so a failed close is not repeated by the
    // destructor.
    if (closeRaw(release()) != 0) return failf("close {}: {}", path, std::generic_category().message(errno));
    return {};
}

}  // namespace orvane
