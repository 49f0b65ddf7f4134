// The WAV header reader on any file: it never fails for a file it could open, and what it
// reports is either nothing (zeros) or a plausible recording.

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "service/wav_header.h"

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
    auto meta = orvane::service::readAudioMetadata(gPath);
    FUZZ_CHECK(meta.has_value(), "{}", meta ? "" : meta.error().message());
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
