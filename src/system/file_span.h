#pragma once
// Handing a span of an open file to the connection a request is being answered on, so that the
// bytes go from the page cache to the socket (sendfile) instead of through a buffer of ours. A
// server that can do that sets a sink for the time it runs a request on its thread; a handler that
// finds none writes the bytes itself. The handler and the server know nothing else of each other.

#include <cstdint>
#include <memory>

#include "core/fd.h"

namespace orvane::files {

class FileSpanSink {
public:
    // Makes length bytes of file from offset the body of the answer being built: the server sends
    // them after the answer's head, which must announce exactly that length and no body of its
    // own. file stays open until they are sent or the connection is given up. At most once per
    // request.
    virtual void sendAfterHead(std::shared_ptr<const Fd> file, std::int64_t offset, std::int64_t length) = 0;

    // The sink of the request running on this thread, if its server has one.
    static FileSpanSink* current() { return current_; }

    // Offers sink to what runs on this thread until the scope ends.
    class Scope {
    public:
        explicit Scope(FileSpanSink& sink) : previous_(current_) { current_ = &sink; }
        ~Scope() { current_ = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        FileSpanSink* previous_;
    };

protected:
    ~FileSpanSink() = default;

private:
    static inline thread_local FileSpanSink* current_ = nullptr;
};

}  // namespace orvane::files
