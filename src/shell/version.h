#pragma once
// The application's version. CMake's project version is the only place it is written; the
// window title, `--version`, the update check's comparison and its user agent all read it here,
// and packaging checks the changelog and the AppStream release against the same value.

namespace orvane::shell {

extern const char* const kAppVersion;   // "1.2.1"
extern const char* const kUserAgent;    // "Orvane/1.2.1"
extern const char* const kWindowTitle;  // "Orvane v1.2.1"

}  // namespace orvane::shell
