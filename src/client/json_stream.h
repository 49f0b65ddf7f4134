#pragma once
// Reads JSON objects separated by white space from a byte stream that arrives in pieces, handing
// each object over as soon as its closing brace is in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::client {

// One JSON object: "json: <parser's message>" for text that does not parse, "json: cannot read a
// non-object value as an object" for another value.
Result<nlohmann::json> parseJSONObject(std::string_view text);

class JSONObjectStream {
public:
    // An error from onObject stops the stream and is returned by feed.
    using Handler = std::function<Status(const nlohmann::json&)>;
    explicit JSONObjectStream(Handler onObject);
    // A long string (audio in Base64) costs a JSON parser far more than the rest of an answer.
    // With a bulk key, a top-level member of that name whose value is a string without escapes is
    // cut out before parsing: the handler gets the object with that value emptied, and the value
    // as it stood. Any other object, or one where the member cannot be cut cleanly, is parsed
    // whole and the handler gets no bulk.
    using BulkHandler = std::function<Status(const nlohmann::json&, std::optional<std::string_view> bulk)>;
    JSONObjectStream(std::string bulkKey, BulkHandler onObject);

    // Any text that is not a sequence of objects fails at once.
    Status feed(std::string_view piece);
    // The stream has ended: an object still open fails with "unexpected EOF".
    Status finish();

private:
    Status emit();
    // The bulk member's value within text, when it can be cut out cleanly.
    std::optional<std::pair<std::size_t, std::size_t>> bulkSpan(std::string_view text) const;

    std::string bulkKey_;  // with its quotes; empty without a bulk key
    BulkHandler onObject_;
    std::string pending_;  // the object being read, from its opening brace
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace orvane::client
