// The WAV reader on any bytes: the header reader never fails for a file it could open and
// reports either nothing (zeros) or a plausible recording; the whole-file parser either refuses
// or hands back whole frames that lie inside the bytes it was given.

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "media/wav.h"

namespace {

std::string gPath;

void le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// A canonical header: RIFF size, an optional chunk before "fmt ", the format, a data chunk.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint32_t dataBytes,
                std::string before = "", std::uint32_t fmtSize = 16) {
    std::string body = "WAVE" + before + "fmt ";
    le(body, fmtSize, 4);
    le(body, 1, 2);
    le(body, channels, 2);
    le(body, rate, 4);
    le(body, rate * channels * (bits / 8), 4);
    le(body, channels * (bits / 8), 2);
    le(body, bits, 2);
    body.append(fmtSize > 16 ? fmtSize - 16 : 0, '\0');
    body += "data";
    le(body, dataBytes, 4);
    body.append(std::min<std::uint32_t>(dataBytes, 64), '\x10');
    std::string out = "RIFF";
    le(out, std::uint32_t(body.size() + dataBytes), 4);
    return out + body;
}

std::string chunk(const char* id, std::string payload) {
    std::string out(id, 4);
    le(out, std::uint32_t(payload.size()), 4);
    out += payload;
    if (payload.size() & 1) out.push_back('\0');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string full = wav(1, 16000, 16, 32000);
    orvane::fuzz::writeSeedsIfAsked({
        full,
        wav(2, 44100, 16, 176400),
        wav(1, 8000, 8, 8000),
        wav(6, 48000, 24, 1 << 20),
        wav(1, 22050, 16, 100, chunk("LIST", "INFOISFT\x05\0\0\0x")),
        wav(1, 22050, 16, 100, chunk("junk", "odd")),
        wav(1, 16000, 16, 0, "", 18),
        wav(0, 16000, 16, 100),
        wav(1, 0, 16, 100),
        wav(1, 16000, 4, 100),
        full.substr(0, 20),
        full.substr(0, 36),
        std::string("ID3\x04\0\0\0\0\0\0\xff\xfb\x90\x64", 14),
        std::string("RIFF\xff\xff\xff\xffWAVEfmt ", 16),
        "RIFX" + full.substr(4),
    });
    gPath = orvane::fuzz::scratchFolder("wav") + "/upload.wav";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvane::fuzz::writeFile(gPath, std::string_view(reinterpret_cast<const char*>(data), size));
    auto meta = orvane::media::readWavInfo(gPath);
    FUZZ_CHECK(meta.has_value(), "{}", meta ? "" : meta.error().message());
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto wav = orvane::media::parseWav(bytes)) {
        const auto& f = wav->format;
        FUZZ_CHECK(f.blockAlign > 0 && wav->samples.size() % f.blockAlign == 0, "partial frame of {} bytes",
                   wav->samples.size());
        FUZZ_CHECK(wav->samples.empty() || (wav->samples.data() >= bytes.data() &&
                                            wav->samples.data() + wav->samples.size() <= bytes.data() + bytes.size()),
                   "samples outside the input");
        FUZZ_CHECK(f.channels > 0 && f.sampleRate > 0, "format {} channels {} Hz", f.channels, f.sampleRate);
        // What the writer makes of it reads back the same.
        const std::string again = orvane::media::wavBytes(f, wav->samples);
        auto back = orvane::media::parseWav(again);
        FUZZ_CHECK(back && back->samples == wav->samples, "written copy does not read back");
    }
    const bool none = meta->Duration == 0 && meta->SampleRate == 0 && meta->Channels == 0;
    if (none) return 0;
    FUZZ_CHECK(std::isfinite(meta->Duration) && meta->Duration > 0, "duration {}", meta->Duration);
    FUZZ_CHECK(meta->Channels >= 1 && meta->Channels <= 65535, "channels {}", meta->Channels);
    FUZZ_CHECK(meta->SampleRate >= 0 && meta->SampleRate <= 0xffffffffLL, "rate {}", meta->SampleRate);
    // The RIFF size is a 32-bit count and the byte rate at least 1, so no duration exceeds 2^32 s.
    FUZZ_CHECK(meta->Duration <= 4294967296.0, "duration {}", meta->Duration);
    FUZZ_CHECK(size >= 36, "a recording reported from {} bytes", size);
    return 0;
}
