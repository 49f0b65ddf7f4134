/*
 * Turns 16 random bytes into UUID text after overwriting the bits that mark its version and
 * variant.
 */
#include "core/uuid.h"

#include "core/random.h"

namespace orvane {

std::string newUUID() {
    std::string b = randomBytes(16);
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        auto c = static_cast<unsigned char>(b[i]);
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

}  // namespace orvane
