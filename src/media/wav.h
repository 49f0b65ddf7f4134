#pragma once
// The one reader and writer of RIFF/WAVE in the system. Every answer of a speech service, every
// chunk, every reference and every recording's header goes through parseWav or readWavInfo, so
// the bounds checks live in one place (and one fuzz target covers them).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::media {

inline constexpr std::uint16_t kWavPCM = 1, kWavFloat = 3, kWavExtensible = 0xFFFE;

struct WavFormat {
    std::uint16_t tag = 0;  // 1 integer PCM, 3 IEEE float (extensible files give their sub-format)
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t blockAlign = 0;
    std::string fmtChunk;  // the "fmt " chunk's body as the writer wrote it, kept in copies

    bool sameEncoding(const WavFormat& o) const {
        return tag == o.tag && channels == o.channels && bitsPerSample == o.bitsPerSample && blockAlign == o.blockAlign;
    }
};

struct WavAudio {
    WavFormat format;
    std::string_view samples;  // whole frames of the "data" chunk, inside the parsed bytes

    std::size_t frames() const { return format.blockAlign ? samples.size() / format.blockAlign : 0; }
    double seconds() const { return format.sampleRate ? double(frames()) / format.sampleRate : 0; }
};

// Integer PCM of 8 to 32 bits or 32/64-bit float. A "data" size beyond the end (a streamed
// header) means "up to the end". Errors: "not a WAV file", "WAV format chunk cut short",
// "WAV data before its format", "unsupported WAV encoding (...)", "WAV without audio data".
Result<WavAudio> parseWav(std::string_view bytes);

// parseWav, and at least one frame of samples: what a speech answer must be before it is kept.
// Anything else is "the speech server did not answer with audio (<what it was>)", naming the
// content type when one is known and the size.
Result<WavAudio> parseSpeechAnswer(std::string_view bytes, std::string_view contentType = {});

// A whole WAV file of format (its fmtChunk, or a canonical one made from the fields) holding
// samples.
std::string wavBytes(const WavFormat& format, std::string_view samples);
// The canonical format of integer PCM or float samples.
WavFormat pcmFormat(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t bits = 16,
                    std::uint16_t tag = kWavPCM);

// The ffmpeg encoder that writes samples in this format ("pcm_s16le" and so on).
std::string pcmCodec(const WavFormat& f);

// One sample of format f at p (PCM of 8 to 32 bits, or float) as a value from -1 to 1.
double sampleValue(const char* p, const WavFormat& f);

// Duration, rate and channel count from a file's RIFF/WAVE header, read without the samples.
struct WavInfo {
    double Duration = 0;  // seconds, whole nanoseconds
    std::int64_t SampleRate = 0;
    std::int64_t Channels = 0;
};
// Failing to open the file is the only error; anything that is not a usable WAV (an MP3, a
// truncated or implausible header) gives zeros.
Result<WavInfo> readWavInfo(const std::string& path);

}  // namespace orvane::media
