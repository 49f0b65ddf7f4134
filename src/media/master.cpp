#include "media/master.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "media/encoders.h"
#include "media/probe.h"
#include "system/files.h"

namespace orvane::media {

namespace {

// The level the acx preset aims its RMS at: the middle of what it accepts, a little low, since a
// limiter only ever takes level away.
constexpr double kAcxTargetRMS = -20.5;
// Limits set below what the presets accept: an MP3 or AAC encoder's output overshoots the samples
// it was given by a few tenths of a dB.
constexpr double kAcxLimit = -3.6, kPodcastLimit = -1.5;
// The room tone under every acx file: pink noise far below the noise floor a publisher accepts,
// so that no stretch of the file, the head and tail included, is digital silence.
constexpr double kRoomToneAmplitude = 0.0004;
// Quieter than this is not speech; louder is not a pause between words.
constexpr const char* kSilenceThreshold = "-60dB";

std::string lowerFormat(const std::string& path) {
    std::string ext = orvane::text::lower(fileExtension(path));
    return ext.empty() ? ext : ext.substr(1);
}

double numberIn(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return 0;
    return readDecibels(it->get<std::string>());
}

std::string db(double v) { return fmt::format("{:.2f}", v); }

double fromDB(double v) { return std::pow(10.0, v / 20.0); }

// The number after label on its line, or nothing.
std::optional<double> numberAfter(std::string_view log, std::string_view label, std::size_t from = 0) {
    auto at = log.find(label, from);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = orvane::text::trim(log.substr(at + label.size(), log.find('\n', at) - at - label.size()));
    rest = rest.substr(0, rest.find_first_of(" |"));
    double v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

std::vector<std::string> baseArgs() { return {"-y", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "info"}; }

// What a preset's levels come from: the second loudnorm pass's target and the limit after it.
struct Plan {
    double targetI = 0, targetTP = 0, limit = 0;
    std::string before;  // filters ahead of loudnorm (the acx ends)
};

}  // namespace

Result<Preset> presetNamed(std::string_view name) {
    if (name == "none") return Preset::none;
    if (name == "acx") return Preset::acx;
    if (name == "podcast") return Preset::podcast;
    return failf("unknown mastering preset: {}", name);
}

const char* presetName(Preset p) {
    switch (p) {
        case Preset::acx:
            return "acx";
        case Preset::podcast:
            return "podcast";
        case Preset::none:
            break;
    }
    return "none";
}

Verdict judge(Preset preset, const std::string& format, const Loudness& l) {
    Verdict v;
    auto miss = [&](std::string problem) {
        v.pass = false;
        v.problems.push_back(std::move(problem));
    };
    if (preset == Preset::podcast) {
        if (std::abs(l.integrated - kPodcastLoudness) > kLoudnessTolerance)
            miss(fmt::format("integrated loudness {:.1f} LUFS is not within {:.1f} LU of {:.0f} LUFS", l.integrated,
                             kLoudnessTolerance, kPodcastLoudness));
        if (l.truePeak > kPodcastMaxTruePeak)
            miss(fmt::format("true peak {:.1f} dBTP is above {:.0f} dBTP", l.truePeak, kPodcastMaxTruePeak));
    } else if (preset == Preset::acx) {
        if (format != "mp3") miss(fmt::format("the file is {}, not MP3", format));
        if (l.rms < kAcxMinRMS || l.rms > kAcxMaxRMS)
            miss(fmt::format("RMS {:.1f} dB is outside {:.0f} to {:.0f} dB", l.rms, kAcxMinRMS, kAcxMaxRMS));
        if (l.peak > kAcxMaxPeak) miss(fmt::format("peak {:.1f} dBFS is above {:.0f} dBFS", l.peak, kAcxMaxPeak));
        if (l.noiseFloor > kAcxMaxNoiseFloor)
            miss(fmt::format("noise floor {:.1f} dB is above {:.0f} dB", l.noiseFloor, kAcxMaxNoiseFloor));
        if (l.duration > kAcxMaxSeconds)
            miss(fmt::format("{:.0f} minutes is longer than {:.0f} minutes", l.duration / 60, kAcxMaxSeconds / 60));
        if (l.sampleRate != kAcxRate) miss(fmt::format("sample rate {} Hz is not {} Hz", l.sampleRate, kAcxRate));
        if (l.channels != 1) miss(fmt::format("{} channels, not mono", l.channels));
        if (std::abs(l.bitRate - kAcxBitRate) > 1000)
            miss(fmt::format("bit rate {:.0f} kbit/s is not {} kbit/s", l.bitRate / 1000, kAcxBitRate / 1000));
    }
    return v;
}

Result<LoudnormReport> readLoudnormReport(std::string_view log) {
    auto tag = log.rfind("Parsed_loudnorm");
    auto open = tag == std::string_view::npos ? tag : log.find('{', tag);
    auto close = open == std::string_view::npos ? open : log.find('}', open);
    if (close == std::string_view::npos) return fail("no loudnorm report in ffmpeg's output");
    auto j = nlohmann::json::parse(log.substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return fail("loudnorm's report does not read as JSON");
    LoudnormReport r;
    r.inputI = numberIn(j, "input_i");
    r.inputTP = numberIn(j, "input_tp");
    r.inputLRA = numberIn(j, "input_lra");
    r.inputThresh = numberIn(j, "input_thresh");
    r.targetOffset = numberIn(j, "target_offset");
    if (auto t = j.find("normalization_type"); t != j.end() && t->is_string()) r.normalizationType = *t;
    return r;
}

SilentEnds readSilentEnds(std::string_view log, double duration) {
    SilentEnds ends;
    // A file that ends in silence has a start without an end, or (in later ffmpeg versions) an
    // end at the end of the file.
    std::size_t at = 0;
    while ((at = log.find("silence_start:", at)) != std::string_view::npos) {
        const double start = numberAfter(log, "silence_start:", at).value_or(0);
        auto endAt = log.find("silence_end:", at);
        auto nextStart = log.find("silence_start:", at + 1);
        const bool ended =
            endAt != std::string_view::npos && (nextStart == std::string_view::npos || endAt < nextStart);
        const double end = ended ? numberAfter(log, "silence_end:", endAt).value_or(duration) : duration;
        if (start <= 0.001) ends.lead = std::max(ends.lead, end);
        if (!ended || end >= duration - 0.01) ends.trail = std::max(0.0, duration - start);
        at += 1;
    }
    if (ends.lead >= duration) ends = {duration, 0};
    return ends;
}

Result<Mastered> masterFile(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                            Preset preset) {
    const std::string format = lowerFormat(out);
    if (format != "mp3" && format != "flac" && format != "wav")
        return failf("unsupported format for a mastered file: {}", format);
    if (preset == Preset::acx && format != "mp3") return fail("the acx preset writes MP3 files");
    const ProbeInfo info = TRY(probe(ctx, tools, in));
    if (preset == Preset::acx && info.duration > kAcxMaxSeconds)
        return failf(
            "{:.0f} minutes long: the acx preset takes at most {:.0f} minutes per file; split the chapter to "
            "master it for acx",
            info.duration / 60, kAcxMaxSeconds / 60);

    // The channel count named always: a WAV header without a channel mask (as speech services
    // write them) leaves the graph's output layout unknown, and the encoder then refuses it.
    std::vector<std::string> encode{"-map_metadata", "-1", "-ac",
                                    preset == Preset::acx ? "1" : std::to_string(info.channels)};
    if (preset == Preset::acx) encode.insert(encode.end(), {"-ar", std::to_string(kAcxRate)});
    // loudnorm works at 192 kHz; everything mastered leaves at CD rate.
    else if (preset != Preset::none || format == "mp3")
        encode.insert(encode.end(), {"-ar", "44100"});
    for (auto& a : encoderArgs("." + format)) encode.push_back(std::move(a));

    Mastered m;
    files::PendingFile pending = TRY(files::PendingFile::create(out, 0644, fileExtension(out)));
    auto args = baseArgs();
    if (preset == Preset::none) {
        args.insert(args.end(), {"-i", "file:" + in, "-vn"});
    } else {
        const bool acx = preset == Preset::acx;
        const std::string mono = acx ? "aformat=channel_layouts=mono," : "";
        auto measure = baseArgs();
        measure.insert(measure.end(),
                       {"-i", "file:" + in, "-vn", "-af",
                        mono + (acx ? fmt::format("silencedetect=n={}:d=0.05,", kSilenceThreshold) : "") +
                            "astats=measure_perchannel=none:measure_overall=RMS_level,loudnorm=print_format=json",
                        "-f", "null", "-"});
        const std::string log = TRY(runFFmpegOutput(ctx, tools.ffmpeg, measure, "measure loudness of " + in));
        const LoudnormReport first = TRY(readLoudnormReport(log));
        if (first.inputI <= -70 || first.inputThresh <= -70) return failf("nothing audible in {}", in);

        Plan plan;
        if (acx) {
            const SilentEnds ends = readSilentEnds(log, info.duration);
            const double kept = info.duration - ends.lead - ends.trail;
            if (kept <= 0) return failf("nothing audible in {}", in);
            const double finalSeconds = kept + kAcxHeadTone + kAcxTailTone;
            // Silence adds no energy: the RMS of the trimmed and padded file follows from the
            // whole file's by the change of length.
            auto rms = numberAfter(log, "RMS level dB:", log.rfind("] Overall"));
            if (!rms) return fail("no RMS level in ffmpeg's output");
            const double projected = *rms + 10 * std::log10(info.duration / finalSeconds);
            plan.targetI = first.inputI + (kAcxTargetRMS - projected);
            plan.targetTP = kAcxLimit;
            plan.limit = kAcxLimit;
            plan.before = fmt::format(
                "atrim=start={:.4f}:end={:.4f},asetpts=PTS-STARTPTS,adelay=delays={}:all=1,apad=pad_dur={:.3f},",
                ends.lead, info.duration - ends.trail, static_cast<int>(kAcxHeadTone * 1000), kAcxTailTone);
        } else {
            plan.targetI = kPodcastLoudness;
            plan.targetTP = kPodcastLimit;
            plan.limit = kPodcastLimit;
        }
        if (plan.targetI < -70 || plan.targetI > -5)
            return failf("{} cannot be brought to the preset's level (it would need {:.1f} LUFS)", in, plan.targetI);
        // A wide enough range keeps loudnorm from compressing the speech when it falls back to
        // its dynamic mode.
        const double lra = std::clamp(std::max(11.0, first.inputLRA + 1), 1.0, 50.0);
        // loudnorm reads a measured range of 0 as "not measured" and then never stays linear; a
        // steady voice (or tone) does measure 0.
        const double measuredLRA = std::max(first.inputLRA, 0.1);
        std::string graph = "[0:a]" + mono + plan.before +
                            fmt::format(
                                "loudnorm=I={}:TP={}:LRA={}:measured_I={}:measured_TP={}:measured_LRA={}:"
                                "measured_thresh={}:offset={}:linear=true:print_format=json,"
                                "alimiter=limit={:.5f}:level=false:latency=true,aresample=44100",
                                db(plan.targetI), db(plan.targetTP), db(lra), db(first.inputI), db(first.inputTP),
                                db(measuredLRA), db(first.inputThresh), db(first.targetOffset), fromDB(plan.limit));
        if (acx)
            graph += fmt::format(
                "[speech];anoisesrc=r=44100:c=pink:a={}:seed=7[tone];"
                "[speech][tone]amix=inputs=2:duration=first:normalize=0[out]",
                kRoomToneAmplitude);
        else
            graph += "[out]";
        args.insert(args.end(), {"-i", "file:" + in, "-filter_complex", graph, "-map", "[out]"});
    }
    args.insert(args.end(), encode.begin(), encode.end());
    args.insert(args.begin(), "-xerror");
    args.push_back(pending.tempPath());
    const std::string log = TRY(runFFmpegOutput(ctx, tools.ffmpeg, args, "master " + in));
    if (preset != Preset::none) {
        auto second = readLoudnormReport(log);
        if (second) m.normalization = second->normalizationType;
    }
    TRY(pending.commit());
    m.levels = TRY(measureLoudness(ctx, tools, out));
    m.verdict = judge(preset, format, m.levels);
    return m;
}

}  // namespace orvane::media
