#include "service/wav_header.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

namespace orvane::service {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

struct WavHeader {
    std::uint32_t riffSize = 0;
    bool isWave = false;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t bitsPerSample = 0;
};

// The RIFF header and the "fmt " chunk; chunks before "fmt " are skipped. Nothing when the
// file ends or is not RIFF before the format is known.
std::optional<WavHeader> readHeader(std::istream& in) {
    unsigned char buf[12];
    if (!in.read(reinterpret_cast<char*>(buf), 12)) return std::nullopt;
    if (std::memcmp(buf, "RIFF", 4) != 0) return std::nullopt;
    WavHeader h;
    h.riffSize = le32(buf + 4);
    h.isWave = std::memcmp(buf + 8, "WAVE", 4) == 0;
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::nullopt;
        std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return std::nullopt;
            unsigned char fmt[16];
            if (!in.read(reinterpret_cast<char*>(fmt), 16)) return std::nullopt;
            h.channels = le16(fmt + 2);
            h.sampleRate = le32(fmt + 4);
            h.avgBytesPerSec = le32(fmt + 8);
            h.bitsPerSample = le16(fmt + 14);
            return h;
        }
        // Chunks are padded to an even length.
        if (!in.seekg(std::streamoff(size) + (size & 1), std::ios::cur)) return std::nullopt;
    }
}

}  // namespace

Result<AudioMetadata> readAudioMetadata(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("open {}: {}", path, std::strerror(errno));
    auto h = readHeader(in);
    if (!h || !h->isWave || h->channels < 1 || h->bitsPerSample < 8 || h->avgBytesPerSec == 0) return AudioMetadata{};
    // The RIFF size counts the headers too; that is what was always reported, so keep it.
    double nanos = std::trunc(double(h->riffSize) / double(h->avgBytesPerSec) * 1e9);
    if (!(nanos > 0)) return AudioMetadata{};
    return AudioMetadata{nanos / 1e9, h->sampleRate, h->channels};
}

}  // namespace orvane::service
