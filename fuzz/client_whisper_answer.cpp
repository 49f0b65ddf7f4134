// The reader of the transcription service's answer. Any body either yields the "text" of a JSON
// object exactly as a plain parse sees it, or fails with a "json: " error; nothing throws.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client/whisper_client.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

std::string answer(const json& j) { return j.dump(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::writeSeedsIfAsked({
        answer({{"text", " Hello."}, {"segments", json::array()}}),
        answer({{"text", " The quick brown fox."},
                {"language", "en"},
                {"segments", {{{"start", 0.0}, {"end", 1.5}, {"text", " The quick"}}}}}),
        answer({{"language", "en"}}),
        answer({{"text", nullptr}}),
        answer({{"text", 5}}),
        answer(json::array({"text"})),
        R"({"text": "caf\u00e9 \ud83d\ude00 \"quoted\" \\ \n"})",
        R"({"text": "a", "text": "b"})",
        R"(  {"text":"padded"}   )",
        R"({"text": "unterminated)",
        R"({"text": "x"} trailing)",
        R"({"text": "\ud800"})",
        "\xef\xbb\xbf{\"text\":\"bom\"}",
        "<html><body>502 Bad Gateway</body></html>",
        std::string(300, '[') + std::string(300, ']'),
        "",
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto got = orvane::client::readTranscription(body);
    const json plain = json::parse(body, nullptr, false);
    if (!got) {
        FUZZ_CHECK(got.error().message().starts_with("json: "), "{}", got.error().message());
        FUZZ_CHECK(plain.is_discarded() || !plain.is_object() || !plain.contains("text") ||
                       !(plain["text"].is_string() || plain["text"].is_null()),
                   "refused a readable answer: {}", got.error().message());
        return 0;
    }
    FUZZ_CHECK(!plain.is_discarded() && plain.is_object(), "accepted a body that is not one object");
    const auto it = plain.find("text");
    const std::string expected = (it == plain.end() || it->is_null()) ? "" : it->get<std::string>();
    FUZZ_CHECK(*got == expected, "text {:?} but the body holds {:?}", *got, expected);
    return 0;
}
