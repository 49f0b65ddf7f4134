/*
 * Builds each message as one complete line, then writes it to its descriptor under a mutex that
 * both streams share.
 */
#include "core/log.h"

#include <unistd.h>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::log {
namespace {

std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

void writeAll(int fd, std::string_view s) {
    // Held until the whole text is out, since one write() may take only part of it and another
    // thread's line could land in between.
    std::lock_guard lk(writeMutex());
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void line(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string text(stamp);
    text += message;
    if (text.empty() || text.back() != '\n') text += '\n';
    writeAll(STDERR_FILENO, text);
}

void out(std::string_view message) {
    std::string text(message);
    if (text.empty() || text.back() != '\n') text += '\n';
    writeAll(STDOUT_FILENO, text);
}

}  // namespace orvane::log
