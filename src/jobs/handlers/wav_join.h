#pragma once
// Joins the WAV answers of several speech requests, and silences between them, into one WAV
// written straight to a file: only one chunk's audio is ever held in memory.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::jobs::handlers {

struct WavFormat {
    std::uint16_t tag = 0;  // 1 integer PCM, 3 IEEE float (extensible files give their sub-format)
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t blockAlign = 0;
    std::string fmtChunk;  // the "fmt " chunk's body as the service wrote it, kept in the output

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
// header) means "up to the end".
Result<WavAudio> parseWav(std::string_view bytes);

// The ffmpeg encoder that writes samples in this format ("pcm_s16le" and so on).
std::string pcmCodec(const WavFormat& f);

class WavJoiner {
public:
    // Writes to fd from its current offset 0; finish() fills in the header's sizes.
    WavJoiner(int fd, std::string path, std::chrono::milliseconds crossfade);

    // A chunk of speech; its end overlaps the start of the next speech chunk by the crossfade.
    // Every chunk must have the first one's sample rate and encoding.
    Status addSpeech(const WavAudio& audio);
    // Silence of that length, after the previous speech has ended in full.
    Status addSilence(double seconds);
    Status finish();

    double seconds() const;

private:
    Status writeHeader();
    Status write(std::string_view bytes);
    Status flushTail();

    int fd_;
    std::string path_;
    std::chrono::milliseconds crossfade_;
    bool started_ = false;
    WavFormat format_;
    double pendingSilence_ = 0;  // silence asked for before the format was known
    std::string tail_;           // the last frames of the previous speech, held for the crossfade
    std::uint64_t dataBytes_ = 0;
    std::size_t headerBytes_ = 0;
};

}  // namespace orvane::jobs::handlers
