#include "core/lines.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace orvane::lines {

void readLines(int fd, std::size_t maxLine, const std::function<void(std::string_view)>& onLine) {
    std::string pending;
    char buf[16384];
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (; line.size() > maxLine; line.remove_prefix(maxLine)) onLine(line.substr(0, maxLine));
        onLine(line);
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            emit(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
        // Without a newline in sight, hand on what we have rather than grow without bound.
        while (pending.size() > maxLine) {
            onLine(std::string_view(pending).substr(0, maxLine));
            pending.erase(0, maxLine);
        }
    }
    if (!pending.empty()) emit(pending);
}

}  // namespace orvane::lines
