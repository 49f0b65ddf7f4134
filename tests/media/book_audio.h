#pragma once
// Book audio made by ffmpeg for the mastering tests, and figures read back by running ffmpeg's own
// meters, apart from the code under test.

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "media/ffmpeg.h"
#include "osexec/osexec.h"

namespace orvane::media::testaudio {

// Speech-like audio: bursts of a voiced tone ("syllables") at level dB with pauses of digital
// silence, after lead seconds of silence and before trail seconds of it. Mono, at rate.
inline Status makeSpeech(const std::string& path, double seconds, double levelDB, double lead = 0, double trail = 0,
                         int rate = 24000) {
    const std::string expr = "pow(10," + std::to_string(levelDB / 20) +
                             ")*(0.6*sin(2*PI*170*t)+0.3*sin(2*PI*340*t)+0.1*sin(2*PI*1100*t))"
                             "*abs(sin(2*PI*2.5*t))*gt(sin(2*PI*0.4*t),-0.5)";
    std::string filter = "aevalsrc=exprs='" + expr + "':s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
    if (lead > 0) filter += ",adelay=delays=" + std::to_string(static_cast<int>(lead * 1000)) + ":all=1";
    if (trail > 0) filter += ",apad=pad_dur=" + std::to_string(trail);
    return runFFmpeg(
        "ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", filter, "-c:a", "pcm_s16le", path},
        "make speech");
}

// What ffmpeg printed for -af filter over path (from start for length seconds when length > 0).
inline std::string meter(const std::string& path, const std::string& filter, double start = 0, double length = 0) {
    osexec::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-hide_banner", "-nostats", "-nostdin"};
    if (length > 0) cmd.args.insert(cmd.args.end(), {"-ss", std::to_string(start), "-t", std::to_string(length)});
    cmd.args.insert(cmd.args.end(), {"-i", path, "-af", filter, "-f", "null", "-"});
    cmd.out = osexec::Stdio::pipe;
    cmd.errToOut = true;
    auto r = osexec::run(Context::background(), cmd);
    return r ? r->out : std::string();
}

// The last number after label in text ("-inf" reads as -200).
inline std::optional<double> lastNumber(const std::string& text, const std::string& label) {
    std::regex re(label + R"(\s*(-?inf|-?[0-9.]+))");
    std::optional<double> v;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const std::string s = (*it)[1];
        v = s.find("inf") != std::string::npos ? -200.0 : std::stod(s);
    }
    return v;
}

struct Astats {
    double rms = 0, peak = 0, noiseFloor = 0;
};
inline Astats astats(const std::string& path, double start = 0, double length = 0) {
    const std::string out = meter(path, "astats=measure_perchannel=none", start, length);
    return {lastNumber(out, "RMS level dB:").value_or(1), lastNumber(out, "Peak level dB:").value_or(1),
            lastNumber(out, "Noise floor dB:").value_or(1)};
}

// The length of what a decoder gives: an MP3's stated duration is an estimate from its bit rate.
inline double decodedSeconds(const std::string& path, int rate) {
    return lastNumber(meter(path, "astats=measure_perchannel=none:measure_overall=Number_of_samples"),
                      "Number of samples:")
               .value_or(0) /
           rate;
}

inline double integratedLoudness(const std::string& path) {
    return lastNumber(meter(path, "ebur128=framelog=verbose"), "I:").value_or(0);
}

// Every silence below threshold lasting at least 0.2 s, as [start, end] (end -1 when it lasts to
// the end of the file).
inline std::vector<std::pair<double, double>> silences(const std::string& path, const std::string& threshold) {
    const std::string out = meter(path, "silencedetect=n=" + threshold + ":d=0.2");
    std::vector<std::pair<double, double>> spans;
    std::regex re(R"(silence_(start|end): (-?[0-9.]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
        const double v = std::stod((*it)[2]);
        if ((*it)[1] == "start")
            spans.push_back({v, -1});
        else if (!spans.empty())
            spans.back().second = v;
    }
    return spans;
}

}  // namespace orvane::media::testaudio
