/*
 * Measures a file's loudness by running ffmpeg's ebur128 and astats filters over it and reading
 * their printed reports. measureLoudness probes the file, runs the filters in one chain and passes
 * the log to readLoudness, which finds each report and turns its values into numbers with
 * readDecibels. A missing report or level is an error rather than a zero. The duration leaves
 * readLoudness as a frame count and becomes seconds only in measureLoudness, so other callers must
 * divide it themselves.
 */
#include "media/loudness.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "media/probe.h"

namespace orvane::media {

namespace {

// The number after label in the text from `from` on, the rest of its line.
std::optional<std::string_view> valueAfter(std::string_view log, std::string_view label, std::size_t from = 0) {
    auto at = log.find(label, from);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = log.substr(at + label.size());
    auto end = rest.find('\n');
    // On the log's last line end is npos, and substr then takes everything that is left.
    return orvane::text::trim(rest.substr(0, end));
}

// The first word of a value such as "-16.0 LUFS".
std::string_view firstWord(std::string_view v) { return v.substr(0, v.find(' ')); }

}  // namespace

double readDecibels(std::string_view t) {
    t = orvane::text::trim(t);
    if (t == "inf" || t == "+inf") return 0;
    double v = 0;
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "-inf" parses as a number but is not finite, so it becomes kSilenceDB, as do unreadable text
    // and anything lower.
    if (ec != std::errc() || !std::isfinite(v) || v < kSilenceDB) return kSilenceDB;
    return v;
}

Result<Loudness> readLoudness(std::string_view log) {
    auto missing = [] { return fail("no loudness summary in ffmpeg's output"); };
    Loudness l;
    // ebur128's summary comes once, at the end; its per-frame lines carry "I:" too.
    auto summary = log.rfind("Summary:");
    if (summary == std::string_view::npos) return missing();
    auto integrated = log.find("Integrated loudness:", summary);
    auto truePeak = log.find("True peak:", summary);
    if (integrated == std::string_view::npos || truePeak == std::string_view::npos) return missing();
    auto i = valueAfter(log, "I:", integrated);
    // The search is case-sensitive, so "Peak:" skips the heading "True peak:" it starts from and
    // finds the value below it.
    auto tp = valueAfter(log, "Peak:", truePeak);
    // Searched in the whole log, so the two filters may report in either order.
    auto overall = log.rfind("] Overall");
    if (!i || !tp || overall == std::string_view::npos) return missing();
    auto peak = valueAfter(log, "Peak level dB:", overall);
    auto rms = valueAfter(log, "RMS level dB:", overall);
    auto floor = valueAfter(log, "Noise floor dB:", overall);
    if (!peak || !rms || !floor) return missing();
    l.integrated = readDecibels(firstWord(*i));
    l.truePeak = readDecibels(firstWord(*tp));
    l.peak = readDecibels(*peak);
    l.rms = readDecibels(*rms);
    l.noiseFloor = readDecibels(*floor);
    // The count is optional: without it the levels are still returned and the duration keeps its
    // default.
    if (auto samples = valueAfter(log, "Number of samples:", overall)) {
        double n = 0;
        auto s = firstWord(*samples);
        (void)std::from_chars(s.data(), s.data() + s.size(), n);
        l.duration = n;  // frames until the caller knows the rate
    }
    return l;
}

Result<Loudness> measureLoudness(const Context& ctx, const Tools& tools, const std::string& path, double start,
                                 double length) {
    const ProbeInfo info = TRY(probe(ctx, tools, path));
    std::vector<std::string> args{"-hide_banner", "-nostats", "-nostdin", "-loglevel", "info"};
    // Placed before -i, these options seek and limit the input, so only that span is decoded.
    // start has no effect unless length is positive.
    if (length > 0) args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start), "-t", fmt::format("{:.3f}", length)});
    // The "file:" prefix stops ffmpeg from taking a name with a colon for a protocol. The null
    // output discards the audio, and the info level set above is needed because the reports are
    // logged at it.
    args.insert(args.end(), {"-i", "file:" + path, "-vn", "-af",
                             // framelog=verbose keeps ebur128's line per frame out of an info-level log.
                             "ebur128=peak=true:framelog=verbose,astats=measure_perchannel=none:measure_overall="
                             "Peak_level+RMS_level+Noise_floor+Number_of_samples",
                             "-f", "null", "-"});
    const std::string log = TRY(runFFmpegOutput(ctx, tools.ffmpeg, args, "measure " + path));
    Loudness l = TRY(readLoudness(log));
    l.sampleRate = info.sampleRate;
    l.channels = info.channels;
    l.bitRate = info.bitRate;
    // For example, 480000 frames at 48000 Hz make 10 seconds; an unknown rate gives 0 instead of a
    // division by zero.
    l.duration = info.sampleRate > 0 ? l.duration / info.sampleRate : 0;
    return l;
}

}  // namespace orvane::media
