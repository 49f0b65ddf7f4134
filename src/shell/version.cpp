/*
 * Builds the version texts at compile time by joining adjacent literals, so ORVANE_VERSION must
 * expand to a quoted string.
 */
#include "shell/version.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace orvane::shell {

const char* const kAppVersion = ORVANE_VERSION;
const char* const kUserAgent = "Orvane/" ORVANE_VERSION;
const char* const kWindowTitle = "Orvane v" ORVANE_VERSION;

}  // namespace orvane::shell
