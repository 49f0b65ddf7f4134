#pragma once
// The one source of randomness for identifiers and secrets: the operating system's.

#include <cstddef>
#include <string>

namespace orvane {

// n bytes from the operating system's random source. Without one no identifier or token is
// safe to hand out, so a failure ends the process with a log line instead of returning weaker
// bytes.
std::string randomBytes(std::size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);

}  // namespace orvane
