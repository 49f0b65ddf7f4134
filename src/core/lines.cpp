/*
 * Cuts a byte stream into lines: readLines feeds each read into a Splitter, which keeps the
 * unfinished tail in pending_ until a newline, the length limit or finish() hands it on.
 */
#include "core/lines.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace orvane::lines {

void Splitter::emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With maxLine_ 4, "abcdefghij" goes out as "abcd", "efgh" and "ij"; a line of exactly 4 stays
    // whole.
    for (; line.size() > maxLine_; line.remove_prefix(maxLine_)) onLine_(line.substr(0, maxLine_));
    onLine_(line);
}

void Splitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        emit(std::string_view(pending_).substr(start, nl - start));
    }
    // Erased once after the loop, because the views passed to emit point into pending_.
    pending_.erase(0, start);
    // Without a newline in sight, hand on what we have rather than grow without bound.
    while (pending_.size() > maxLine_) {
        onLine_(std::string_view(pending_).substr(0, maxLine_));
        pending_.erase(0, maxLine_);
    }
}

void Splitter::finish() {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
}

void readLines(int fd, std::size_t maxLine, const std::function<void(std::string_view)>& onLine) {
    Splitter lines(maxLine, onLine);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    lines.finish();
}

}  // namespace orvane::lines
