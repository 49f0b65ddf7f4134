#pragma once
// Sample audio made by the real ffmpeg on the spot, and what ffprobe and ffmpeg's own meters say
// of a file the code wrote: tests check the media code against the tools, not against itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "osexec/osexec.h"

namespace orvane::testing {

inline osexec::Output runProgram(const std::string& program, std::vector<std::string> args) {
    osexec::Command c;
    c.program = program;
    c.args = std::move(args);
    c.out = osexec::Stdio::pipe;
    c.errToOut = true;
    auto r = osexec::run(Context::background(), c);
    EXPECT_TRUE(r) << program << ": " << (r ? "" : r.error().message());
    return r ? *r : osexec::Output{};
}

// ffmpeg -f lavfi -i <source> <outArgs...> <path>; e.g. source "sine=f=440:d=2:r=48000".
inline void makeAudio(const std::string& path, const std::string& source, std::vector<std::string> outArgs = {}) {
    std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i", source};
    args.insert(args.end(), outArgs.begin(), outArgs.end());
    args.push_back(path);
    auto r = runProgram("ffmpeg", args);
    ASSERT_TRUE(r.status.success()) << path << ": " << r.out;
}

struct Probed {
    double duration = -1;  // the stream's, else the container's
    int sampleRate = 0;
    int channels = 0;
    std::string codec;
    int bits = 0;  // bits per raw sample (PCM), 0 otherwise
};

// ffprobe's own reading, field by field in its flat output.
inline Probed ffprobe(const std::string& path) {
    auto r = runProgram("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=duration,sample_rate,channels,codec_name,bits_per_sample:format=duration",
                                    "-of", "flat", path});
    Probed p;
    auto value = [&](const std::string& key) -> std::string {
        auto at = r.out.find(key + "=");
        if (at == std::string::npos) return "";
        auto start = at + key.size() + 1;
        auto end = r.out.find('\n', start);
        std::string v = r.out.substr(start, end - start);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
    };
    std::string d = value("streams.stream.0.duration");
    if (d.empty() || d == "N/A") d = value("format.duration");
    if (!d.empty() && d != "N/A") p.duration = std::atof(d.c_str());
    p.sampleRate = std::atoi(value("streams.stream.0.sample_rate").c_str());
    p.channels = std::atoi(value("streams.stream.0.channels").c_str());
    p.codec = value("streams.stream.0.codec_name");
    p.bits = std::atoi(value("streams.stream.0.bits_per_sample").c_str());
    return p;
}

// Integrated loudness in LUFS from ffmpeg's ebur128 summary (-1000 when there is none).
inline double ebur128(const std::string& path) {
    auto r = runProgram("ffmpeg",
                        {"-hide_banner", "-nostats", "-i", path, "-af", "ebur128=framelog=verbose", "-f", "null", "-"});
    auto at = r.out.rfind("Integrated loudness:");
    if (at == std::string::npos) return -1000;
    at = r.out.find("I:", at);
    return at == std::string::npos ? -1000 : std::atof(r.out.c_str() + at + 2);
}

}  // namespace orvane::testing
