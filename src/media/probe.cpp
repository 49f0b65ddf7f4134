/*
 * Runs ffprobe on a media file and turns its JSON into a ProbeInfo. The longer probe() builds the
 * command, captures standard output and passes it to readProbeJSON, which does no I/O itself.
 * Fields are read leniently through numberField and stringField, where a missing or mistyped value
 * becomes 0 or an empty string, so the decision whether this is audio rests on a few explicit
 * checks.
 */
#include "media/probe.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "osexec/osexec.h"

namespace orvane::media {

namespace {

// ffprobe gives numbers as strings ("24000", "1.500000"); absent or malformed is 0.
double numberField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return 0;
    const auto& s = it->get_ref<const std::string&>();
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts "inf" and "nan", so the finite check is needed to turn those into 0;
    // text such as "N/A" fails to parse and gives 0 too.
    return ec == std::errc() && std::isfinite(v) ? v : 0;
}

std::string stringField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<ProbeInfo> readProbeJSON(const std::string& json, const std::string& fileName) {
    auto notAudio = [&] { return failf("not an audio file: {}", fileName); };
    // With exceptions off, broken JSON yields a discarded value, which is_object() rejects below.
    auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return notAudio();
    auto streams = j.find("streams");
    if (streams == j.end() || !streams->is_array()) return notAudio();
    for (const auto& s : *streams) {
        // Cover art and other non-audio streams are passed over; the first audio stream decides
        // the result.
        if (!s.is_object() || stringField(s, "codec_type") != "audio") continue;
        ProbeInfo info;
        info.codec = stringField(s, "codec_name");
        info.sampleRate = static_cast<int>(numberField(s, "sample_rate"));
        info.channels = static_cast<int>(numberField(s, "channels"));
        info.duration = numberField(s, "duration");
        info.bitRate = numberField(s, "bit_rate");
        if (auto f = j.find("format"); f != j.end() && f->is_object()) {
            info.format = stringField(*f, "format_name");
            // A stream without its own "duration" has 0 here, so a container value of "1.500000"
            // makes it 1.5.
            if (info.duration <= 0) info.duration = numberField(*f, "duration");
            if (info.bitRate <= 0) info.bitRate = numberField(*f, "bit_rate");
        }
        // A stream that says nothing of its samples is no audio ffmpeg could decode.
        if (info.sampleRate <= 0 || info.channels <= 0) return notAudio();
        return info;
    }
    return notAudio();
}

Result<ProbeInfo> probe(const Context& ctx, const Tools& tools, const std::string& path) {
    osexec::Command cmd;
    cmd.program = tools.ffprobe;
    // The "file:" prefix keeps a path with a colon or a leading dash from being read as a protocol
    // or an option.
    cmd.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "file:" + path};
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::null;
    const std::string name = std::filesystem::path(path).filename().string();
    auto r = osexec::run(ctx, cmd);
    if (!r) return failf("ffprobe: {}", r.error().message());
    if (!r->status.success()) return failf("not an audio file: {}", name);
    return readProbeJSON(r->out, name);
}

Result<ProbeInfo> probe(const std::string& path) { return probe(Context::background(), Tools{}, path); }

}  // namespace orvane::media
