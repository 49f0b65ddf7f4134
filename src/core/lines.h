#pragma once
// Reading a child's output line by line. Both the service relay and the download script's
// reader need the same three guarantees: a line split across reads arrives whole, "\r\n" ends a
// line like "\n", and a child that never writes a newline cannot make us hold its whole output.

#include <cstddef>
#include <functional>
#include <string_view>

namespace orvane::lines {

// Reads fd until end of file or a read error, calling onLine for each line without its line end.
// A line longer than maxLine arrives as consecutive pieces of at most maxLine bytes. The last
// line is delivered even without a final newline; an empty output gives no call.
void readLines(int fd, std::size_t maxLine, const std::function<void(std::string_view)>& onLine);

}  // namespace orvane::lines
