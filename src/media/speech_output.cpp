/*
 * Encodes audio to a mono file in one of a fixed set of formats. The table in outputs() is the
 * single source for both functions: isSpeechFormat accepts exactly the names that encodeSpeech can
 * look up, so a new format needs just a new row.
 */
#include "media/speech_output.h"

#include <cmath>

#include <fmt/format.h>

namespace orvane::media {

namespace {

struct Output {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<Output>& outputs() {
    static const std::vector<Output> table = {
        {"mp3", {"-codec:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"}},
        {"opus", {"-codec:a", "libopus", "-b:a", "64k", "-f", "ogg"}},
        {"aac", {"-codec:a", "aac", "-b:a", "128k", "-f", "adts"}},
        {"flac", {"-codec:a", "flac", "-f", "flac"}},
        {"wav", {"-codec:a", "pcm_s16le", "-f", "wav"}},
        {"pcm", {"-codec:a", "pcm_s16le", "-f", "s16le"}},
    };
    return table;
}

}  // namespace

bool isSpeechFormat(const std::string& format) {
    for (const auto& o : outputs())
        if (format == o.name) return true;
    return false;
}

Status encodeSpeech(const Context& ctx, const Tools& tools, const std::string& in, const std::string& format,
                    const std::string& tempo, double leadSilence, const std::string& out) {
    const Output* o = nullptr;
    for (const auto& e : outputs())
        if (format == e.name) o = &e;
    // An unknown name is refused before ffmpeg is started.
    if (!o) return failf("unsupported format: {}", format);
    std::vector<std::string> args{"-y", "-i", in, "-vn", "-ac", "1", "-ar", std::to_string(kSpeechPCMRate)};
    std::string filters = tempo;
    if (leadSilence > 0) {
        if (!filters.empty()) filters += ",";
        // adelay takes milliseconds, so 0.25 s becomes "adelay=250:all=1". It follows the tempo
        // filters in the chain because silence added before them would be stretched as well.
        filters += fmt::format("adelay={}:all=1", std::llround(leadSilence * 1000));
    }
    if (!filters.empty()) args.insert(args.end(), {"-af", filters});
    args.insert(args.end(), o->args.begin(), o->args.end());
    return runFFmpegInto(ctx, tools.ffmpeg, std::move(args), out, fmt::format("encode {}", format));
}

}  // namespace orvane::media
