/*
 * Passes a stored file to the encoder and works out the file names used around uploads and
 * downloads.
 */
#include "service/audio_export.h"

namespace orvane::service {

Status exportStoredFile(const std::string& storedPath, const std::string& format, const std::string& destination) {
    return media::encodeFile(media::Tools{}, storedPath, format, destination);
}

std::string baseName(const std::string& path) {
#ifdef _WIN32
    constexpr std::string_view seps = "/\\";
#else
    constexpr std::string_view seps = "/";
#endif
    std::string p = path;
    while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.pop_back();
    auto pos = p.find_last_of(seps);
    // A path of one character is returned whole, so "/" stays "/" instead of becoming empty.
    // "/a/b//" has lost its trailing separators by now and gives "b".
    if (pos == std::string::npos || p.size() == 1) return p;
    return p.substr(pos + 1);
}

SaveDialogRequest downloadDialogRequest(const std::string& base, const std::string& format) {
    return SaveDialogRequest{
        "Save Audio", (base.empty() ? std::string("audio") : base) + "." + format, {{"Audio Files", "*." + format}}};
}

}  // namespace orvane::service
