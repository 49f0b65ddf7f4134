/*
 * Reduces a 16-bit PCM recording to one peak per slice in a single pass. The first read yields the
 * header and the first samples; later reads reuse the same buffer, and carry joins frames split
 * between two reads. The running frame number decides when a slice is complete and its peak is
 * stored.
 */
#include "media/waveform.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "media/le_bytes.h"
#include "media/wav.h"
#include "system/files.h"

namespace orvane::media {

namespace {

constexpr std::size_t kHeadBytes = 64 << 10;
constexpr std::size_t kBufferBytes = 256 << 10;

}  // namespace

Result<std::vector<float>> waveformPeaks(const std::string& wavPath, std::size_t count) {
    files::Fd fd = TRY(files::openRegular(wavPath));
    const std::uint64_t size = TRY(files::fileSize(fd.get(), wavPath));
    std::string buffer(std::max(kHeadBytes, kBufferBytes), '\0');
    std::size_t got = 0;
    TRY(files::readSome(fd.get(), buffer.data(), kHeadBytes, got, wavPath));
    // The header lies in the first bytes; a data chunk running past them reads as "up to the end".
    const WavAudio head = TRY(parseWav(std::string_view(buffer.data(), got)));
    const WavFormat& f = head.format;
    if (f.tag != kWavPCM || f.bitsPerSample != 16) return fail("waveform: 16-bit PCM expected");
    const std::uint64_t dataStart = static_cast<std::uint64_t>(head.samples.data() - buffer.data());
    const std::uint64_t frames = (size - dataStart) / f.blockAlign;
    // With no more slices than frames, each slice gets at least one frame.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames));
    std::vector<float> peaks(count, 0.0f);
    if (count == 0) return peaks;

    std::uint64_t frame = 0;
    int loudest = 0;
    std::size_t slice = 0;
    std::uint64_t sliceEnd = frames / count;
    // Copied out because the next read overwrites the buffer.
    std::string carry(buffer.data() + dataStart, got - dataStart);
    auto consume = [&](std::string_view bytes) {
        std::size_t whole = bytes.size() / f.blockAlign * f.blockAlign;
        for (std::size_t at = 0; at < whole && frame < frames; at += f.blockAlign, ++frame) {
            // The last slice is never closed here, which keeps slice inside peaks; its value is
            // stored after the loop.
            while (frame >= sliceEnd && slice + 1 < count) {
                peaks[slice++] = float(loudest) / 32768.0f;
                loudest = 0;
                // Multiplying before dividing spreads the remainder: 10 frames in 3 slices end at
                // 3, 6 and 10.
                sliceEnd = frames * (slice + 1) / count;
            }
            for (std::size_t c = 0; c < f.channels; ++c) {
                auto v = static_cast<std::int16_t>(detail::le16(bytes.data() + at + 2 * c));
                // Widened to int first, since 32768, the magnitude of -32768, does not fit in 16
                // bits.
                loudest = std::max(loudest, std::abs(int(v)));
            }
        }
        return whole;
    };
    std::size_t used = consume(carry);
    carry.erase(0, used);
    for (;;) {
        std::size_t n = 0;
        TRY(files::readSome(fd.get(), buffer.data(), kBufferBytes, n, wavPath));
        if (n == 0) break;
        carry.append(buffer.data(), n);
        carry.erase(0, consume(carry));
    }
    peaks[slice] = std::min(1.0f, float(loudest) / 32768.0f);
    return peaks;
}

}  // namespace orvane::media
