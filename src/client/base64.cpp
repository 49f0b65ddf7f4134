#include "client/base64.h"

#include <array>

namespace orvane::client {
namespace {

constexpr std::array<signed char, 256> makeTable() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kTable = makeTable();

// The general case: line breaks, padding and error positions. offset is where text begins in the
// caller's input.
Status decodeRest(std::string_view text, size_t offset, std::string& out) {
    auto illegalAt = [offset](size_t pos) { return failf("illegal base64 data at input byte {}", offset + pos); };
    unsigned quad[4];
    size_t filled = 0;   // sextets in the current group
    size_t padding = 0;  // "=" seen in the current group
    size_t lastPos = 0;  // input position of the current group's latest byte
    bool ended = false;  // a padded group closed the data
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;
        if (ended) return illegalAt(i);
        lastPos = i;
        if (c == '=') {
            // Padding may only fill the last one or two places of a group.
            if (filled + padding < 2) return illegalAt(i);
            ++padding;
        } else {
            if (padding > 0 || kTable[c] < 0) return illegalAt(i);
            quad[filled++] = static_cast<unsigned>(kTable[c]);
        }
        if (filled + padding < 4) continue;
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 6) | (k < filled ? quad[k] : 0);
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        if (filled >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (filled == 4) out.push_back(static_cast<char>(v & 0xff));
        ended = padding > 0;
        filled = padding = 0;
    }
    if (filled + padding != 0) return illegalAt(filled + padding == 1 ? lastPos : text.size());
    return {};
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
    // Whole groups of four alphabet characters, the bulk of any audio, go through a tight loop;
    // the first group with anything else and all that follows take the general path.
    std::string out(text.size() / 4 * 3, '\0');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) < 0) break;
        unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                     (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    out.resize(static_cast<size_t>(o - out.data()));
    if (i < text.size()) TRY(decodeRest(text.substr(i), i, out));
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Sized once and written through a pointer: a reference recording is hundreds of kilobytes.
    const size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + start;
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        o[0] = kAlphabet[v >> 18 & 63];
        o[1] = kAlphabet[v >> 12 & 63];
        o[2] = kAlphabet[v >> 6 & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        o[0] = kAlphabet[v >> 18 & 63];
        o[1] = kAlphabet[v >> 12 & 63];
        o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        o[3] = '=';
    }
}

}  // namespace orvane::client
