/*
 * Splits a byte stream into top-level JSON objects by counting brackets outside strings, and
 * leaves the real parsing to nlohmann::json. feed keeps its place between calls in depth_,
 * inString_, escaped_ and pending_, so a piece may end anywhere, even between a backslash and the
 * character it escapes. When the depth returns to zero, emit parses the gathered text and calls
 * the handler before feed reads on. finish belongs after the last feed.
 */
#include "client/json_stream.h"

#include <algorithm>
#include <cstring>

namespace orvane::client {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Null sends feed to its other message, which shows the character itself.
const char* kindOf(char c) {
    switch (c) {
        case '[':
            return "array";
        case '"':
            return "string";
        case 't':
        case 'f':
            return "bool";
        case 'n':
            return "null";
        default:
            return (c == '-' || (c >= '0' && c <= '9')) ? "number" : nullptr;
    }
}

}  // namespace

Result<nlohmann::json> parseJSONObject(std::string_view text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return failf("json: {}", e.what());
    }
    // Brackets may balance while the text is not an object ("{]").
    if (!value.is_object()) return fail("json: cannot read a non-object value as an object");
    return value;
}

// bulkKey_ stays empty here, so bulkSpan finds nothing and objects are parsed whole.
JSONObjectStream::JSONObjectStream(Handler onObject)
    : onObject_(
          [h = std::move(onObject)](const nlohmann::json& obj, std::optional<std::string_view>) { return h(obj); }) {}

// With its quotes in the search text, a key does not match inside a longer name: "audio" passes
// over "audio_base64".
JSONObjectStream::JSONObjectStream(std::string bulkKey, BulkHandler onObject)
    : bulkKey_("\"" + bulkKey + "\""), onObject_(std::move(onObject)) {}

Status JSONObjectStream::feed(std::string_view piece) {
    size_t start = 0;  // where the part of piece that belongs to the open object begins
    for (size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (depth_ == 0) {
            if (isSpace(c)) continue;
            if (c != '{') {
                if (const char* kind = kindOf(c)) return failf("json: cannot read a {} as an object", kind);
                return failf("json: invalid character {:?} looking for beginning of value", std::string(1, c));
            }
            start = i;
            depth_ = 1;
            continue;
        }
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
                continue;
            }
            // Strings are most of an answer's bytes: jump to the next quote or backslash.
            const char* rest = piece.data() + i;
            const std::size_t left = piece.size() - i;
            const auto* quote = static_cast<const char*>(std::memchr(rest, '"', left));
            const std::size_t span = quote ? static_cast<std::size_t>(quote - rest) : left;
            // The backslash search ends at the quote found above. With ab\"c left to read, the
            // quote is at 3 and the backslash at 2, so i lands on the backslash and the next round
            // skips the quote as escaped.
            if (const auto* bs = static_cast<const char*>(std::memchr(rest, '\\', span))) {
                i += static_cast<std::size_t>(bs - rest);
                escaped_ = true;
            } else if (quote) {
                i += span;
                inString_ = false;
            } else {
                i = piece.size() - 1;
            }
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
                pending_.append(piece.substr(start, i + 1 - start));
                TRY(emit());
            }
        }
    }
    // An object still open keeps its bytes for the next call. If it began in an earlier piece,
    // start is still 0 and this whole piece belongs to it.
    if (depth_ > 0) pending_.append(piece.substr(start));
    return {};
}

// Looks at the first place where the quoted key occurs and no further. If that lies in a string or
// a nested value, as in {"a":{"audio_base64":"x"}} where the depth is 2, the result is empty and
// emit parses the object whole.
std::optional<std::pair<std::size_t, std::size_t>> JSONObjectStream::bulkSpan(std::string_view text) const {
    if (bulkKey_.empty()) return std::nullopt;
    const std::size_t key = text.find(bulkKey_);
    if (key == std::string_view::npos) return std::nullopt;
    // The key must be a member of the object itself: outside any string, at depth one.
    int depth = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < key; ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    if (inString || depth != 1) return std::nullopt;
    std::size_t i = key + bulkKey_.size();
    auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i])) ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t begin = i + 1;
    const std::size_t end = text.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    // An escape would need the parser's decoding, and a control character its refusal.
    const auto* value = reinterpret_cast<const unsigned char*>(text.data() + begin);
    if (std::memchr(value, '\\', end - begin)) return std::nullopt;
    // Starting at 0xff lets an empty value pass. Bytes are compared unsigned, so those of UTF-8
    // text from 0x80 up do not look like control characters.
    unsigned char lowest = 0xff;
    for (std::size_t k = 0; k < end - begin; ++k) lowest = std::min(lowest, value[k]);
    if (lowest < 0x20) return std::nullopt;
    return std::pair{begin, end};
}

Status JSONObjectStream::emit() {
    // text must outlive the handler call below, since the bulk handed over is a view into it.
    std::string text = std::move(pending_);
    pending_.clear();
    if (auto span = bulkSpan(text)) {
        const auto [begin, end] = *span;
        std::string rest;
        rest.reserve(text.size() - (end - begin));
        // Both quotes stay: {"audio_base64":"QUJD"} gives begin 17 and end 21, and rest becomes
        // {"audio_base64":""}.
        rest.append(text, 0, begin).append(text, end);
        if (auto value = parseJSONObject(rest)) {
            // Cut cleanly only if the parser sees the emptied member where the cut was (a second
            // member of the same name would win over it).
            const std::string key = bulkKey_.substr(1, bulkKey_.size() - 2);
            if (auto it = value->find(key);
                it != value->end() && it->is_string() && it->get_ref<const std::string&>().empty())
                return onObject_(*value, std::string_view(text).substr(begin, end - begin));
        }
    }
    // Also reached when the shortened text does not parse, so that the error describes the text as
    // it arrived.
    auto value = TRY(parseJSONObject(text));
    return onObject_(value, std::nullopt);
}

Status JSONObjectStream::finish() {
    if (depth_ > 0) return fail("unexpected EOF");
    return {};
}

}  // namespace orvane::client
