#pragma once
// What a media file holds, from ffprobe's JSON: the container, and the first audio stream's
// codec, rate, channels and duration.

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg.h"

namespace orvane::media {

struct ProbeInfo {
    std::string format;  // the container as ffprobe names it ("wav", "mp3", "ogg", "mov,mp4,m4a,...")
    std::string codec;   // the audio stream's codec ("pcm_s16le", "mp3", "opus", ...)
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;  // seconds: the stream's, else the container's
    double bitRate = 0;   // bits per second: the stream's, else the container's (0 when unknown)
};

// Errors: "not an audio file: <file name>" when ffprobe cannot read the file or finds no audio
// stream in it; the start error when ffprobe cannot run.
Result<ProbeInfo> probe(const Context& ctx, const Tools& tools, const std::string& path);
// With the search path's ffprobe.
Result<ProbeInfo> probe(const std::string& path);

// ffprobe's JSON (-show_format -show_streams) read into a ProbeInfo; the pure half of probe().
Result<ProbeInfo> readProbeJSON(const std::string& json, const std::string& fileName);

}  // namespace orvane::media
