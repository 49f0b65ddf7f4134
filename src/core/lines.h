#pragma once
// Reading a child's output line by line. Both the service relay and the download script's
// reader need the same three guarantees: a line split across reads arrives whole, "\r\n" ends a
// line like "\n", and a child that never writes a newline cannot make us hold its whole output.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::lines {

// Reads fd until end of file or a read error, calling onLine for each line without its line end.
// A line longer than maxLine arrives as consecutive pieces of at most maxLine bytes. The last
// line is delivered even without a final newline; an empty output gives no call.
void readLines(int fd, std::size_t maxLine, const std::function<void(std::string_view)>& onLine);

// The same rules for bytes handed over piece by piece, for a reader that waits on several
// descriptors at once and must not block in read() on any one of them.
class Splitter {
public:
    Splitter(std::size_t maxLine, std::function<void(std::string_view)> onLine)
        : maxLine_(maxLine), onLine_(std::move(onLine)) {}
    void feed(std::string_view bytes);
    // End of input: delivers the last line even without a final newline.
    void finish();

private:
    void emit(std::string_view line);
    std::size_t maxLine_;
    std::function<void(std::string_view)> onLine_;
    std::string pending_;
};

}  // namespace orvane::lines
