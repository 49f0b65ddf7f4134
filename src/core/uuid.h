#pragma once
#include <string>

namespace orvane {
// Version 4 UUID in lower-case 36-character form, from the operating system's random source.
std::string newUUID();
}  // namespace orvane
