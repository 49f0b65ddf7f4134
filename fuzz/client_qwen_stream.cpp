// The reader of the text-to-speech service's answer stream. However the body is cut into pieces
// on the way, the reader reports the same progress, the same audio or the same error as when it
// reads the body in one piece; it never throws, and percentages stay in a sane range.
//
// Input: one byte choosing how the body is cut, then the body.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "client/qwen_stream.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

struct Outcome {
    std::vector<std::string> progress;
    std::string audio;
    std::string error;

    std::string text() const {
        return fmt::format("progress [{}] audio {} bytes error {:?}", fmt::join(progress, ", "), audio.size(), error);
    }
    bool operator==(const Outcome&) const = default;
};

// Feeds the body in pieces whose sizes come from a small generator seeded by `cut`; cut 0 feeds
// it whole, cut 1 a byte at a time. Stops at the first error, as the client does.
Outcome read(std::string_view body, std::uint8_t cut) {
    Outcome out;
    orvane::client::QwenAnswerReader reader("qwen error: {}", [&](int p, const std::string& m) {
        FUZZ_CHECK(p > -1000000000 && p < 1000000000, "progress {}", p);
        out.progress.push_back(fmt::format("{}:{}", p, m));
    });
    std::uint32_t state = cut;
    size_t at = 0;
    while (at < body.size()) {
        size_t n = body.size() - at;
        if (cut == 1) {
            n = 1;
        } else if (cut > 1) {
            state = state * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (state >> 16) % 23);
        }
        if (auto s = reader.feed(body.substr(at, n)); !s) {
            out.error = s.error().message();
            return out;
        }
        at += n;
    }
    auto r = reader.finish("no audio returned from qwen");
    if (r)
        out.audio = *r;
    else
        out.error = r.error().message();
    return out;
}

std::string line(const json& j) { return j.dump() + "\n"; }

std::string progress(double p, const char* m) { return line({{"type", "progress"}, {"progress", p}, {"message", m}}); }

std::string result(const char* b64) { return line({{"type", "result"}, {"audio_base64", b64}}); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace std::string_literals;
    const std::string ok = progress(10, "Loading") + progress(42.9, "Generating") + result("UklGRgAAAABXQVZF");
    orvane::fuzz::writeSeedsIfAsked({
        "\x00"s + ok,
        "\x01"s + ok,
        "\x07"s + ok,
        "\x00"s + result("UklGRg==") + line({{"type", "error"}, {"message", "CUDA out of memory"}}),
        "\x03"s + result("first") + result("c2Vjb25k"),
        "\x00"s + line({{"type", "heartbeat"}}) + line({{"progress", 5}}) + line({{"type", 5}}) +
            line({{"type", "result"}, {"audio_base64", 12}}) + result("QQ=="),
        "\x05{\"type\":\"progress\",\"progress\":1e308,\"message\":\"}{\\\"\\\\\"} {\"type\":\"result\",\"audio_base64\":\"QUJD\"}"s,
        "\x00{\"type\":\"progress\",\"progress\":-2.5e9}\r\n\t{\"a\":[{\"b\":[]}],\"type\":\"result\",\"audio_base64\":\"\"}"s,
        "\x02[1,2]\n"s,
        "\x00{]"s,
        "\x00{\"type\":\"result\",\"audio_base64\":\"QUFB"s,
        "\x00{\"type\":\"result\",\"audio_base64\":\"UklGRg=x\"}"s,
        "\x04{\"type\":\"progress\",\"message\":\"\\ud83d\\ude00 caf\\u00e9\"}"s,
        "\x00 true"s,
        "\x09" + progress(100, "Done") + "{\"type\":\"result\",\"audio_base64\":\"AAEC\\r\\nAwQ=\\n\"}",
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = read(body, 0);
    const Outcome pieces = read(body, data[0]);
    if (!(whole == pieces))
        orvane::fuzz::violated("the outcome depends on how the stream was cut",
                               fmt::format("whole: {}\npieces ({}): {}", whole.text(), data[0], pieces.text()));
    FUZZ_CHECK(whole.error.empty() || whole.audio.empty(), "audio and an error: {}", whole.text());
    return 0;
}
