#include "core/uuid.h"

#include <stdexcept>
#include <sys/random.h>

namespace orvane {

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Without an entropy source no identifier is safe to hand out.
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string newUUID() {
    std::string b = randomBytes(16);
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
