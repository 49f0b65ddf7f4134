#pragma once
// The process log (standard error, one line per message with the local date and time) and
// plain lines on standard output. Both are safe from any thread.

#include <string_view>

#include <fmt/format.h>

namespace orvane::log {

void line(std::string_view message);
template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

// Plain line on standard output, flushed at once (tests and tools read it live).
void out(std::string_view message);
template <class... Args>
void outf(fmt::format_string<Args...> f, Args&&... args) {
    out(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orvane::log
