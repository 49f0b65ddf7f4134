/*
 * Builds ffmpeg argument lists for audio files and runs ffmpeg with them. On export, encodeFile
 * copies a wav byte for byte; other formats get codec arguments, then a container when the
 * destination's name does not imply it. convertToWav goes the other way, from any readable input
 * to PCM WAV. Both hand their list to runFFmpegInto, which appends the output path, so options
 * placed after the input here apply to the output.
 */
#include "media/encoders.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "system/files.h"

namespace orvane::media {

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
    // Case does not matter: "take.MP3" exported as mp3 needs no argument, while "take.v2" exported
    // as flac gets "-f flac". The answer also holds for runFFmpegInto's temporary file, which
    // keeps the destination's extension.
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

Status encodeFile(const Tools& tools, const std::string& storedPath, const std::string& format,
                  const std::string& destination) {
    if (storedPath.empty()) return fail("file path missing");
    if (format == "wav") return files::copyFile(storedPath, destination, {.sync = true, .replace = true});
    std::vector<std::string> args{"-y", "-i", storedPath, "-vn"};
    if (format == "mp3") {
        // No codec is named, so ffmpeg takes the default one of the container that containerArgs
        // settles below.
        args.insert(args.end(), {"-ar", "44100", "-ac", "2", "-b:a", "192k"});
    } else if (format == "flac" || format == "opus") {
        auto codec = encoderArgs("." + format);
        args.insert(args.end(), codec.begin(), codec.end());
    } else {
        // Format names are compared exactly, so "MP3" ends here although the extension ".MP3" is
        // recognised.
        return failf("unsupported format: {}", format);
    }
    auto container = containerArgs(format, destination);
    args.insert(args.end(), container.begin(), container.end());
    return runFFmpegInto(tools.ffmpeg, std::move(args), destination, "ffmpeg error");
}

Status convertToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out, int rate,
                    int channels, double maxSeconds, std::string_view what) {
    std::vector<std::string> args{"-y",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-nostdin",
                                  "-i",
                                  in,
                                  "-vn",
                                  "-map_metadata",
                                  "-1",
                                  "-ac",
                                  std::to_string(channels),
                                  "-ar",
                                  std::to_string(rate)};
    // After the input, -t limits what is written; 12.5 becomes "12.500".
    if (maxSeconds > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", maxSeconds)});
    // The explicit container makes the result WAV whatever extension out has.
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"});
    return runFFmpegInto(ctx, tools.ffmpeg, std::move(args), out, what);
}

}  // namespace orvane::media
