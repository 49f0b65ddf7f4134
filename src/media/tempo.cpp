/*
 * Builds one ffmpeg command that runs a WAV through a given audio filter and writes a WAV again.
 */
#include "media/tempo.h"

namespace orvane::media {

// The caller passes the format of the input, which is not checked here. It picks the codec
// explicitly because ffmpeg's WAV output defaults to 16-bit PCM, which would reduce 24-bit or
// float samples. Dropping metadata and asking for bitexact output keeps tags and the encoder's
// version text out of the file.
Status stretchWav(const Context& ctx, const Tools& tools, const std::string& in, const std::string& out,
                  const std::string& filter, const WavFormat& format) {
    // -xerror: a write that fails at the end (a full disk) is a failure, not only a line of output.
    std::vector<std::string> args = {"-xerror",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-i",
                                     in,
                                     "-filter:a",
                                     filter,
                                     "-c:a",
                                     pcmCodec(format),
                                     "-map_metadata",
                                     "-1",
                                     "-fflags",
                                     "+bitexact",
                                     "-flags:a",
                                     "+bitexact",
                                     "-f",
                                     "wav",
                                     out};
    return runFFmpeg(ctx, tools.ffmpeg, args, "change speed");
}

}  // namespace orvane::media
