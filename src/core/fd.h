#pragma once
// The one owning file descriptor type: closed when it goes out of scope, moved but never copied.
// The file layer and the child-process layer both hand these out.

#include <string>

#include "core/error.h"

namespace orvane {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    // Closes what it holds and takes fd.
    void reset(int fd = -1);
    // Closes now and reports a failed close (a write that did not reach the disk) as
    // "close <path>: <reason>".
    Status close(const std::string& path);

private:
    int fd_ = -1;
};

}  // namespace orvane
