#pragma once
// Joins the WAV answers of several speech requests, and silences between them, into one WAV
// written straight to a file: only one chunk's audio is ever held in memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "media/wav.h"

namespace orvane::media {

// Reads the WAV file at path in blocks of whole frames, without holding it in memory: fn gets
// the format and each block in order. Errors: the file's, or parseWav's for its header.
Status forEachBlock(const std::string& path,
                    const std::function<Status(const WavFormat&, std::string_view samples)>& fn);

class WavJoiner {
public:
    // Writes to fd from its current offset 0; finish() fills in the header's sizes.
    WavJoiner(int fd, std::string path, std::chrono::milliseconds crossfade);

    // A chunk of speech; its end overlaps the start of the next speech chunk by the crossfade.
    // Every chunk must have the first one's sample rate and encoding.
    Status addSpeech(const WavAudio& audio);
    // More samples of the speech added last, played straight on (no crossfade): a long recording
    // fed in blocks. Whole frames of the same format.
    Status continueSpeech(std::string_view samples);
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

}  // namespace orvane::media
