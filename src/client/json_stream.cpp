#include "client/json_stream.h"

namespace orvane::client {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
                pending_.append(piece.substr(start, i + 1 - start));
                if (auto s = emit(); !s) return s;
            }
        }
    }
    if (depth_ > 0) pending_.append(piece.substr(start));
    return {};
}

Status JSONObjectStream::emit() {
    std::string text = std::move(pending_);
    pending_.clear();
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return failf("json: {}", e.what());
    }
    // Brackets may balance while the text is not an object ("{]").
    if (!value.is_object()) return fail("json: cannot read a non-object value as an object");
    return onObject_(value);
}

Status JSONObjectStream::finish() {
    if (depth_ > 0) return fail("unexpected EOF");
    return {};
}

}  // namespace orvane::client
