#pragma once
// Reads JSON objects separated by white space from a byte stream that arrives in pieces, handing
// each object over as soon as its closing brace is in.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::client {

class JSONObjectStream {
public:
    // An error from onObject stops the stream and is returned by feed.
    using Handler = std::function<Status(const nlohmann::json&)>;
    explicit JSONObjectStream(Handler onObject) : onObject_(std::move(onObject)) {}

    // Any text that is not a sequence of objects fails at once.
    Status feed(std::string_view piece);
    // The stream has ended: an object still open fails with "unexpected EOF".
    Status finish();

private:
    Status emit();

    Handler onObject_;
    std::string pending_;  // the object being read, from its opening brace
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace orvane::client
