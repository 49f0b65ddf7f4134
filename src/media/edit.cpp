/*
 * Cuts, cleans and measures audio by running ffmpeg with filter chains and reading its log back as
 * numbers. Each edit probes its input first, so that the WAV it writes keeps the probed sample
 * rate and channel count. Cleaning is a series of runs in which each depends on the one before:
 * find the outer silence, measure loudness through the filters chosen so far, write the result,
 * then measure the written file and correct it if needed. The parsers work on log text alone and
 * run no process; a value they cannot read becomes an empty or failed result, which the edits turn
 * into an error.
 */
#include "media/edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/probe.h"
#include "osexec/osexec.h"

namespace orvane::media {

namespace {

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Reads the number at the front of s and ignores what follows, so " 1.2 | silence_duration: 1.2"
// gives 1.2. Blanks are skipped by hand because from_chars does not accept them. from_chars does
// accept "-inf" and "nan", hence the isfinite test: callers never get a value they cannot
// calculate with.
std::optional<double> number(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A filter value in seconds, exact enough for a sample at any rate ffmpeg decodes.
std::string seconds(double s) { return fmt::format("{:.6f}", s); }

// The decoding half every edit shares: the first audio stream only, timestamps from zero, so a
// cut of an MP3 is measured from its first decoded sample.
std::vector<std::string> inputArgs(const std::string& in) {
    // The "file:" prefix keeps ffmpeg from taking a name with a colon in it for a protocol.
    return {"-hide_banner", "-nostdin", "-nostats", "-i", "file:" + in, "-map", "0:a:0", "-vn", "-map_metadata", "-1"};
}

// The timestamp reset comes first even when filters is empty, so times in later filters count from
// the first decoded sample in analysis and writing alike.
std::string chain(const std::vector<std::string>& filters) {
    std::string out = "asetpts=PTS-STARTPTS";
    for (const auto& f : filters) out += "," + f;
    return out;
}

// The global options go in front of the shared input arguments, the output options behind them.
// Rate and channels are set explicitly because a filter may change them on the way: loudnorm, for
// one, can work at a higher rate than its input.
Status writeWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                const std::vector<std::string>& filters, const ProbeInfo& info, std::string_view what) {
    auto args = inputArgs(in);
    args.insert(args.begin(), {"-y", "-loglevel", "error"});
    args.insert(args.end(), {"-af", chain(filters), "-ar", std::to_string(info.sampleRate), "-ac",
                             std::to_string(info.channels), "-c:a", "pcm_s16le", "-f", "wav"});
    return runFFmpegInto(ctx, tools.ffmpeg, std::move(args), out, what);
}

// Runs an analysis pass (output discarded) and answers what ffmpeg logged: the filters report
// their measurements there.
Result<std::string> analyse(const Context& ctx, const Tools& tools, const std::string& in,
                            const std::vector<std::string>& filters, std::string_view what) {
    osexec::Command cmd;
    cmd.program = tools.ffmpeg;
    cmd.args = inputArgs(in);
    // The filters log their measurements at info level; with the error level that writeWav uses
    // there would be nothing to parse.
    cmd.args.insert(cmd.args.begin(), {"-loglevel", "info"});
    cmd.args.insert(cmd.args.end(), {"-af", chain(filters), "-f", "null", "-"});
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    auto r = osexec::run(ctx, cmd);
    if (!r) return failf("{}: {}", what, r.error().message());
    // Checked before the exit status, so a cancelled run is reported as cancelled and not as an
    // ffmpeg failure.
    TRY(ctx.check());
    if (!r->status.success()) return failf("{}: {}\n{}", what, r->status.text(), r->out);
    return std::move(r->out);
}

// Shared by the measuring and the applying pass: the measured offset only holds for the same
// target.
std::string loudnormTarget() { return fmt::format("loudnorm=I={}:TP=-1.5:LRA=11", kCleanLoudness); }

}  // namespace

Status trimToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out, double start,
                 double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || start >= end)
        return fail("trim: the start must lie before the end");
    const ProbeInfo info = TRY(probe(ctx, tools, in));
    // An end slightly past the probed duration is accepted and then clamped: for a 10 s recording
    // 10.03 becomes 10, while 10.06 is refused.
    if (start < 0 || start >= info.duration || end > info.duration + 0.05)
        return failf("trim: the range {:.3f}-{:.3f} s lies outside the recording ({:.3f} s)", start, end,
                     info.duration);
    end = std::min(end, info.duration);
    return writeWav(ctx, tools, in, out, {fmt::format("atrim=start={}:end={}", seconds(start), seconds(end))}, info,
                    "trim");
}

// The filters run in a fixed order: trim, denoise, normalize. Loudness is therefore measured on
// the sound that remains, not on silence or noise that is about to go.
Status cleanToWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                  const CleanOptions& options) {
    if (!options.denoise && !options.normalize && !options.trimSilence)
        return fail("clean: choose denoise, normalize or trim_silence");
    const ProbeInfo info = TRY(probe(ctx, tools, in));
    const auto onlySilence = [] { return fail("clean: the recording holds only silence"); };
    std::vector<std::string> filters;
    if (options.trimSilence) {
        // The end of the input from its samples: a container's duration (an MP3's estimate) is
        // not exact enough to tell silence at the end from silence just before it.
        auto log = TRY(analyse(ctx, tools, in,
                               {fmt::format("silencedetect=noise={}dB:d={}", kSilenceThresholdDb, kSilenceMinSeconds),
                                "astats=measure_perchannel=none:measure_overall=Number_of_samples"},
                               "clean: find silence"));
        auto samples = parseSampleCount(log);
        if (!samples || *samples <= 0) return onlySilence();
        // For example, 441000 samples at 44100 Hz make 10 s.
        const double duration = double(*samples) / info.sampleRate;
        auto kept = soundBetweenSilences(parseSilences(log, duration), duration);
        if (!kept) return onlySilence();
        filters.push_back(fmt::format("atrim=start={}:end={}", seconds(kept->start), seconds(kept->end)));
        // atrim keeps the original timestamps, so the filters after it need the clock set back to
        // zero.
        filters.push_back("asetpts=PTS-STARTPTS");
    }
    if (options.denoise) filters.push_back("afftdn");
    if (options.normalize) {
        // loudnorm's own two passes: measure the chain's output, then apply one gain (linear), so
        // the speech keeps its dynamics instead of being compressed towards the target.
        auto measuring = filters;
        measuring.push_back(loudnormTarget() + ":print_format=json");
        auto log = TRY(analyse(ctx, tools, in, measuring, "clean: measure loudness"));
        auto m = parseLoudnormMeasure(log);
        // Silence measures as "-inf", which number() refuses, so it arrives here as a failed
        // measurement.
        if (!m) return onlySilence();
        filters.push_back(fmt::format(
            "{}:measured_I={:.2f}:measured_TP={:.2f}:measured_LRA={:.2f}:measured_thresh={:.2f}:offset={:.2f}:"
            "linear=true:print_format=none",
            loudnormTarget(), m->inputI, m->inputTP, m->inputLRA, m->inputThresh, m->targetOffset));
    }
    TRY(writeWav(ctx, tools, in, out, filters, info, "clean"));
    if (!options.normalize) return {};
    // Linear mode falls back to compression when one gain would push peaks past the limit, and
    // may then land off target: a last plain gain brings it there.
    const double got = TRY(integratedLoudness(ctx, tools, out));
    if (std::abs(got - kCleanLoudness) <= kCleanLoudnessTolerance / 2) return {};
    // The gain is the distance to the target: with a target of -16 and a reading of -18.5 it would
    // be 2.50 dB. Input and output are the same path here, so this relies on runFFmpegInto leaving
    // out intact until ffmpeg has read it.
    return writeWav(ctx, tools, out, out, {fmt::format("volume={:.2f}dB", kCleanLoudness - got)}, info, "clean");
}

Result<double> integratedLoudness(const Context& ctx, const Tools& tools, const std::string& path) {
    // Per-frame lines are logged at verbose level, below what is read here: only the summary.
    auto log = TRY(analyse(ctx, tools, path, {"ebur128=framelog=verbose"}, "measure loudness"));
    auto value = parseIntegratedLoudness(log);
    if (!value) return failf("measure loudness: no summary from ffmpeg for {}", fileName(path));
    return *value;
}

// Pairs start and end lines in log order. With inputEnd 10, a start at 0, an end at 1.2 and a
// start at 9 give 0-1.2 and 9-10. An end line with no open start is ignored.
std::vector<Silence> parseSilences(std::string_view log, double inputEnd) {
    std::vector<Silence> out;
    bool open = false;
    constexpr std::string_view kStart = "silence_start:", kEnd = "silence_end:";
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t eol = log.find('\n', pos);
        if (eol == std::string_view::npos) eol = log.size();
        std::string_view line = log.substr(pos, eol - pos);
        pos = eol + 1;
        if (auto at = line.find(kStart); at != std::string_view::npos) {
            if (auto v = number(line.substr(at + kStart.size()))) {
                // inputEnd stands in until an end line replaces it, so a silence still open when
                // the log stops reaches the end of the input.
                out.push_back({std::max(0.0, *v), inputEnd});
                open = true;
            }
        } else if (auto at = line.find(kEnd); at != std::string_view::npos && open) {
            if (auto v = number(line.substr(at + kEnd.size()))) {
                out.back().end = std::min(*v, inputEnd);
                open = false;
            }
        }
    }
    return out;
}

// Only silences that touch an edge shorten the range; pauses inside stay. In 10 s with silences at
// 0-1.2, 4-5 and 9-10, the sound kept is 1.2-9, then widened by kSilenceMargin on both sides
// within 0-10.
std::optional<Kept> soundBetweenSilences(const std::vector<Silence>& silences, double duration) {
    // Half a millisecond: the detector's timestamps are rounded to microseconds and to frames.
    constexpr double kAt = 0.0005;
    Kept kept{0, duration};
    for (const auto& s : silences) {
        if (s.start <= kAt && s.end >= duration - kAt) return std::nullopt;
        if (s.start <= kAt) kept.start = std::max(kept.start, s.end);
        if (s.end >= duration - kAt) kept.end = std::min(kept.end, s.start);
    }
    // Tested before the margin is added, which would give an empty range a positive length.
    if (kept.end <= kept.start) return std::nullopt;
    kept.start = std::max(0.0, kept.start - kSilenceMargin);
    kept.end = std::min(duration, kept.end + kSilenceMargin);
    return kept;
}

std::optional<std::int64_t> parseSampleCount(std::string_view log) {
    constexpr std::string_view kKey = "Number of samples:";
    auto at = log.rfind(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    auto v = number(log.substr(at + kKey.size(), 32));
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Starts from the last summary heading, since an "I:" may also appear earlier in the log. "I:"
// cannot match inside the heading itself, and "I: -23.0 LUFS" yields -23.0.
std::optional<double> parseIntegratedLoudness(std::string_view log) {
    auto summary = log.rfind("Integrated loudness:");
    if (summary == std::string_view::npos) return std::nullopt;
    auto at = log.find("I:", summary);
    if (at == std::string_view::npos) return std::nullopt;
    return number(log.substr(at + 2, 32));
}

// Takes the last brace pair in the log, which works because loudnorm prints one flat object; with
// a nested one the search would find the inner brace.
Result<LoudnormMeasure> parseLoudnormMeasure(std::string_view log) {
    auto open = log.rfind('{');
    auto close = log.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail("loudness measurement missing");
    // The final false turns exceptions off: bad JSON yields a discarded value, which the is_object
    // test catches.
    auto j = nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, false);
    if (!j.is_object()) return fail("loudness measurement unreadable");
    auto field = [&](const char* key) -> std::optional<double> {
        auto it = j.find(key);
        // loudnorm writes its numbers as JSON strings, so a bare number counts as missing.
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return number(it->get_ref<const std::string&>());
    };
    LoudnormMeasure m;
    struct Field {
        const char* key;
        double* into;
    } fields[] = {{"input_i", &m.inputI},
                  {"input_tp", &m.inputTP},
                  {"input_lra", &m.inputLRA},
                  {"input_thresh", &m.inputThresh},
                  {"target_offset", &m.targetOffset}};
    for (const auto& f : fields) {
        auto v = field(f.key);
        // All five values are required, because the second pass puts each of them into its filter.
        if (!v) return failf("loudness measurement without {}", f.key);
        *f.into = *v;
    }
    return m;
}

}  // namespace orvane::media
