/*
 * Parses and builds WAV data in memory, and reads the header of a WAV on disk. parseWav walks the
 * chunks up to the samples and returns a view of them; parseSpeechAnswer adds the demand for at
 * least one frame and has describeBody word the failure. readWavInfo uses a separate walk with
 * pread, so a long recording is never loaded. pcmCodec and sampleValue choose by tag and bit depth
 * without checking them, so they expect a format that parseWav would accept.
 */
#include "media/wav.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <unistd.h>

#include "media/le_bytes.h"
#include "system/files.h"

namespace orvane::media {

namespace {

using detail::le16;
using detail::le32;
using detail::put16;
using detail::put32;

// A format that passes has a blockAlign of at least 1, which parseWav relies on when it divides by
// it. The value must also match the other fields: 16-bit stereo needs 2 * (16 / 8) = 4.
bool supported(const WavFormat& fm) {
    bool intOK = fm.tag == kWavPCM &&
                 (fm.bitsPerSample == 8 || fm.bitsPerSample == 16 || fm.bitsPerSample == 24 || fm.bitsPerSample == 32);
    bool floatOK = fm.tag == kWavFloat && (fm.bitsPerSample == 32 || fm.bitsPerSample == 64);
    return (intOK || floatOK) && fm.channels != 0 && fm.sampleRate != 0 &&
           fm.blockAlign == fm.channels * (fm.bitsPerSample / 8);
}

// What a body that is not audio looks like, for the error: an HTML page, JSON, text or bytes.
std::string describeBody(std::string_view bytes, std::string_view contentType) {
    // parseSpeechAnswer asks for a description only after a failed parse or a WAV of zero frames,
    // so a successful parse here means there were no samples.
    if (bytes.starts_with("RIFF")) {
        auto wav = parseWav(bytes);
        return fmt::format("{}, {} bytes", wav ? "a WAV without samples" : wav.error().message(), bytes.size());
    }
    // Parameters are cut off: "text/html; charset=utf-8" becomes "text/html".
    std::string type(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.empty()) {
        std::size_t i = 0;
        while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
        std::string_view head = bytes.substr(i, 64);
        // Only the body's side is lowered, so p must be given in lower case.
        auto startsWithNoCase = [&](std::string_view p) {
            if (head.size() < p.size()) return false;
            for (std::size_t k = 0; k < p.size(); ++k)
                if (std::tolower(static_cast<unsigned char>(head[k])) != p[k]) return false;
            return true;
        };
        if (startsWithNoCase("<!doctype html") || startsWithNoCase("<html"))
            type = "text/html";
        else if (!head.empty() && (head[0] == '{' || head[0] == '['))
            type = "JSON";
        else if (bytes.empty())
            type = "nothing";
        else
            type = "no content type";
    }
    return fmt::format("{}, {} bytes", type, bytes.size());
}

}  // namespace

Result<WavAudio> parseWav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail("not a WAV file");
    WavAudio out;
    bool haveFormat = false;
    // Runs while a full 8-byte chunk header is left.
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
        std::string_view id = b.substr(pos, 4);
        std::uint64_t size = le32(b.data() + pos + 4);
        std::size_t body = pos + 8;
        if (id == "fmt ") {
            if (size < 16 || body + size > b.size()) return fail("WAV format chunk cut short");
            const char* f = b.data() + body;
            auto& fm = out.format;
            fm.tag = le16(f);
            fm.channels = le16(f + 2);
            fm.sampleRate = le32(f + 4);
            fm.blockAlign = le16(f + 12);
            fm.bitsPerSample = le16(f + 14);
            // The whole chunk is copied, extension included, so that wavBytes can write it back
            // unchanged.
            fm.fmtChunk.assign(f, size);
            // An extensible header holds its real format in the sub-format field, whose first two
            // bytes sit at offset 24, hence the minimum of 26. A shorter chunk keeps the
            // extensible tag and is refused by supported().
            if (fm.tag == kWavExtensible && size >= 26) fm.tag = le16(f + 24);
            haveFormat = true;
        } else if (id == "data") {
            // Without the format the samples could not be cut into frames, so the order of the two
            // chunks matters.
            if (!haveFormat) return fail("WAV data before its format");
            std::size_t avail = b.size() - body;
            std::size_t n = size > avail ? avail : std::size_t(size);
            const auto& fm = out.format;
            if (!supported(fm))
                return failf("unsupported WAV encoding (format {}, {} bits, {} channels)", fm.tag, fm.bitsPerSample,
                             fm.channels);
            // A partial last frame is dropped: 1003 bytes with a blockAlign of 4 leave 1000, or
            // 250 frames.
            n -= n % fm.blockAlign;
            // This is a view into b, so the caller must keep those bytes alive as long as the
            // result is used.
            out.samples = b.substr(body, n);
            return out;
        }
        // A size that runs past the end ends the walk instead of wrapping the position.
        if (size > b.size() - body) break;
        // Odd chunks carry a pad byte that their size leaves out: a body at 20 with size 5 puts
        // the next chunk at 26.
        pos = body + size + (size & 1);
    }
    return fail("WAV without audio data");
}

Result<WavAudio> parseSpeechAnswer(std::string_view bytes, std::string_view contentType) {
    auto wav = parseWav(bytes);
    if (!wav || wav->frames() == 0)
        return failf("the speech server did not answer with audio ({})", describeBody(bytes, contentType));
    return wav;
}

WavFormat pcmFormat(std::uint32_t sampleRate, std::uint16_t channels, std::uint16_t bits, std::uint16_t tag) {
    // For 24000 Hz mono at 16 bits, blockAlign is 2 and the byte rate written below is 48000. The
    // puts follow the field order of a 16-byte "fmt " chunk and must stay in it.
    WavFormat f{tag, channels, sampleRate, bits, std::uint16_t(channels * (bits / 8)), {}};
    put16(f.fmtChunk, tag);
    put16(f.fmtChunk, channels);
    put32(f.fmtChunk, sampleRate);
    put32(f.fmtChunk, sampleRate * f.blockAlign);
    put16(f.fmtChunk, f.blockAlign);
    put16(f.fmtChunk, bits);
    return f;
}

std::string wavBytes(const WavFormat& format, std::string_view samples) {
    const std::string fmtChunk =
        format.fmtChunk.empty()
            ? pcmFormat(format.sampleRate, format.channels, format.bitsPerSample, format.tag).fmtChunk
            : format.fmtChunk;
    const std::size_t pad = fmtChunk.size() & 1;
    std::string out;
    out.reserve(12 + 8 + fmtChunk.size() + pad + 8 + samples.size() + 1);
    out += "RIFF";
    // The RIFF size counts everything after its own field, pad bytes included: a 16-byte format
    // chunk and 1000 bytes of samples give 4 + 8 + 16 + 8 + 1000 = 1036, in a file of 1044 bytes.
    put32(out, std::uint32_t(4 + 8 + fmtChunk.size() + pad + 8 + samples.size() + (samples.size() & 1)));
    out += "WAVEfmt ";
    put32(out, std::uint32_t(fmtChunk.size()));
    out += fmtChunk;
    if (pad) out.push_back('\0');
    out += "data";
    // The pad byte added below is not counted here, or a reader would take it for a sample.
    put32(out, std::uint32_t(samples.size()));
    out.append(samples);
    if (samples.size() & 1) out.push_back('\0');
    return out;
}

std::string pcmCodec(const WavFormat& f) {
    if (f.tag == kWavFloat) return f.bitsPerSample == 64 ? "pcm_f64le" : "pcm_f32le";
    switch (f.bitsPerSample) {
        case 8:
            return "pcm_u8";
        case 24:
            return "pcm_s24le";
        case 32:
            return "pcm_s32le";
        default:
            return "pcm_s16le";
    }
}

namespace {

struct WavHeader {
    std::uint32_t riffSize = 0;
    bool isWave = false;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t bitsPerSample = 0;
};

// Reads exactly n bytes at offset, or reports that the file ends first.
bool readAt(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
        // A signal may interrupt the read before any data arrives; that is retried, while end of
        // file and other errors give false.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// The RIFF header and the "fmt " chunk; chunks before "fmt " are skipped. Nothing when the
// file ends or is not RIFF before the format is known.
std::optional<WavHeader> readHeader(int fd) {
    char buf[12];
    if (!readAt(fd, buf, 12, 0)) return std::nullopt;
    if (std::memcmp(buf, "RIFF", 4) != 0) return std::nullopt;
    WavHeader h;
    h.riffSize = le32(buf + 4);
    h.isWave = std::memcmp(buf + 8, "WAVE", 4) == 0;
    // The walk ends at "fmt " or when a read fails past the end of the file. The position has 64
    // bits, so large chunk sizes do not wrap it.
    for (std::uint64_t at = 12;;) {
        char chunk[8];
        if (!readAt(fd, chunk, 8, at)) return std::nullopt;
        std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return std::nullopt;
            char fmt[16];
            if (!readAt(fd, fmt, 16, at + 8)) return std::nullopt;
            h.channels = le16(fmt + 2);
            h.sampleRate = le32(fmt + 4);
            h.avgBytesPerSec = le32(fmt + 8);
            h.bitsPerSample = le16(fmt + 14);
            return h;
        }
        // Chunks are padded to an even length.
        at += 8 + std::uint64_t(size) + (size & 1);
    }
}

}  // namespace

Result<WavInfo> readWavInfo(const std::string& path) {
    auto fd = TRY(files::openRegular(path));
    auto h = readHeader(fd.get());
    // A zero byte rate is refused here because the duration is divided by it.
    if (!h || !h->isWave || h->channels < 1 || h->bitsPerSample < 8 || h->avgBytesPerSec == 0) return WavInfo{};
    // The RIFF size counts the headers too; that is what was always reported, so keep it.
    double nanos = std::trunc(double(h->riffSize) / double(h->avgBytesPerSec) * 1e9);
    // A RIFF size of 0 gives zeros; 48036 at 48000 bytes per second gives 1.00075 s.
    if (!(nanos > 0)) return WavInfo{};
    return WavInfo{nanos / 1e9, h->sampleRate, h->channels};
}

double sampleValue(const char* p, const WavFormat& f) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    if (f.tag == kWavFloat) {
        if (f.bitsPerSample == 32) {
            float v;
            // Copied rather than cast, since p may not be aligned for a float.
            std::memcpy(&v, p, 4);
            return v;
        }
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    switch (f.bitsPerSample) {
        case 8:
            // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1 and 128 gives 0.
            return (int(u[0]) - 128) / 128.0;
        case 16:
            return std::int16_t(le16(p)) / 32768.0;
        case 24: {
            // The three bytes fill the top of a 32-bit value, so that the shift back down carries
            // the sign: FF FF FF becomes FFFFFF00 and then -1.
            std::int32_t v =
                std::int32_t(std::uint32_t(u[0]) << 8 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 24) >> 8;
            return v / 8388608.0;
        }
        default:
            return std::int32_t(le32(p)) / 2147483648.0;
    }
}

}  // namespace orvane::media
