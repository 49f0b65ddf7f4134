#include "service/audio_export.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "service/ffmpeg.h"
#include "system/files.h"

namespace orvane::service {

Status exportStoredFile(const std::string& storedPath, const std::string& format, const std::string& destination) {
    if (storedPath.empty()) return fail("file path missing");
    if (format == "wav") return files::copyFile(storedPath, destination, {.sync = true, .replace = true});
    std::vector<std::string> args{"-y", "-i", storedPath, "-vn"};
    if (format == "mp3") {
        args.insert(args.end(), {"-ar", "44100", "-ac", "2", "-b:a", "192k"});
    } else if (format == "flac" || format == "opus") {
        auto codec = encoderArgs("." + format);
        args.insert(args.end(), codec.begin(), codec.end());
    } else {
        return failf("unsupported format: {}", format);
    }
    auto container = containerArgs(format, destination);
    args.insert(args.end(), container.begin(), container.end());
    return runFFmpegInto("ffmpeg", std::move(args), destination, "ffmpeg error");
}

std::vector<std::string> encoderArgs(const std::string& extension) {
    std::string ext = extension;
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".mp3") return {"-codec:a", "libmp3lame", "-b:a", "192k"};
    if (ext == ".flac") return {"-codec:a", "flac"};
    // Speech at 96 kbit/s is transparent in Opus; the ".opus" name makes ffmpeg write Ogg.
    if (ext == ".opus") return {"-codec:a", "libopus", "-b:a", "96k"};
    return {"-acodec", "pcm_s16le"};
}

std::vector<std::string> containerArgs(const std::string& format, const std::string& path) {
    // ffmpeg picks the container from the file name; a name the user typed without the format's
    // extension (or with another one) would leave it none, or the wrong one.
    const std::string f = std::ranges::find(kExportFormats, format) != std::end(kExportFormats) ? format : "wav";
    if (formatOfPath(path) == f) return {};
    return {"-f", f};
}

std::string formatOfPath(const std::string& path) {
    std::string ext = fileExtension(path);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* f : kExportFormats)
        if (ext == std::string(".") + f) return f;
    return "";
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
    if (pos == std::string::npos || p.size() == 1) return p;
    return p.substr(pos + 1);
}

SaveDialogRequest downloadDialogRequest(const std::string& base, const std::string& format) {
    return SaveDialogRequest{
        "Save Audio", (base.empty() ? std::string("audio") : base) + "." + format, {{"Audio Files", "*." + format}}};
}

}  // namespace orvane::service
