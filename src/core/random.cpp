/*
 * Fills strings from the system's random source, looping where a call may deliver less than asked,
 * and ends the process on failure so that callers need no error path.
 */
#include "core/random.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <bcrypt.h>
#include <windows.h>
#else
#include <sys/random.h>
#endif

#include "core/log.h"

namespace orvane {

namespace {

[[noreturn]] void noRandomSource(const char* what) {
    log::printf("fatal: the operating system's random source failed: {}", what);
    std::abort();
}

}  // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        noRandomSource("BCryptGenRandom");
#else
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            // A signal arrived before any byte was delivered; got is unchanged and the same
            // request is repeated.
            if (errno == EINTR) continue;
            noRandomSource(std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
#endif
    return out;
}

std::string randomHex(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string bytes = randomBytes(n);
    std::string out;
    out.reserve(2 * n);
    // Unsigned, so that the shift yields 0 to 15: byte 0xAF gives "af", where a signed char could
    // give a negative index.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace orvane
