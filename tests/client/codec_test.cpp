// The two decoders under the service clients: Base64 and the reader of consecutive JSON objects.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/base64.h"
#include "client/json_stream.h"
#include "client/qwen_client.h"

namespace orvane::client {
namespace {

// Feeds tables of inputs to decodeBase64, JSONObjectStream and settingText and compares exact
// bytes, objects and error texts. The stream tests cut each text into pieces of several sizes,
// because the outcome must not depend on where a piece ends. Two of them go through runStream,
// which feeds the pieces in order, calls finish last and keeps the objects and the first error.
// The bulk member test builds its own stream with the other constructor, whose handler also gets
// an optional view of one string value.
TEST(Base64, DecodesPaddedStandardAlphabet) {
    struct Case {
        std::string in, out;
    };
    // "+/+/" is 62, 63, 62, 63 in six-bit digits, which regroup to fb ff bf. The last case shows
    // that line breaks between and after groups are skipped. Its expected value needs the explicit
    // length 5, since a string built from a plain literal would end at the leading zero byte.
    std::vector<Case> cases = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAEC\r\nAwQ=\n", std::string("\x00\x01\x02\x03\x04", 5)},
    };
    for (const auto& c : cases) {
        auto got = decodeBase64(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

TEST(Base64, RejectsWhatIsNotStandardBase64) {
    struct Case {
        std::string in, error;
    };
    // The offset is where decoding can't go on, not where the group starts. Input that ends too
    // early reports its own length, so "TWF" gives 3. In "TW=u" the '=' at 2 is acceptable and the
    // 'u' at 3, where a second '=' is due, is the offending byte.
    std::vector<Case> cases = {
        {"TWF", "illegal base64 data at input byte 3"},       // unfinished group
        {"TQ", "illegal base64 data at input byte 2"},        // padding left out
        {"T===", "illegal base64 data at input byte 1"},      // too much padding
        {"TQ==TWFu", "illegal base64 data at input byte 4"},  // data after the end
        {"TW=u", "illegal base64 data at input byte 3"},      // padding inside a group
        {"TW-u", "illegal base64 data at input byte 2"},      // URL alphabet
        {"TW u", "illegal base64 data at input byte 2"},      // blank
    };
    for (const auto& c : cases) {
        auto got = decodeBase64(c.in);
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    // 7 is odd, so i * 7 modulo 256 takes every byte value once in 256 steps. Three such runs put
    // each value at all three positions of a group, because 256 leaves remainder 1 when divided by
    // 3. The one extra byte makes the encoding end in "==".
    for (int i = 0; i < 256 * 3 + 1; ++i) bytes.push_back(static_cast<char>(i * 7));
    // Encoded here with the alphabet written out, independently of the decoder's table.
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char comes before the shift, since a negative char would be
        // sign-extended and fill the upper bits of v.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        enc += abc[(v >> 18) & 63];
        enc += abc[(v >> 12) & 63];
        enc += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        enc += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    auto got = decodeBase64(enc);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
}

// Feeds text in pieces of every size from 1 up, so that every cut between two bytes is tried.
struct StreamRun {
    std::vector<std::string> objects;
    std::string error;
};
// Stops at the first failed feed, so finish runs only when all pieces were accepted. piece must be
// at least 1, or the loop would not advance.
StreamRun runStream(const std::string& text, size_t piece) {
    StreamRun run;
    JSONObjectStream stream([&](const nlohmann::json& obj) -> Status {
        // The object is recorded before the stop check, so the object that makes the handler fail
        // is counted too. dump sorts the members by name.
        run.objects.push_back(obj.dump());
        if (obj.value("stop", false)) return fail("stopped by handler");
        return {};
    });
    for (size_t at = 0; at < text.size(); at += piece) {
        if (auto s = stream.feed(std::string_view(text).substr(at, piece)); !s) {
            run.error = s.error().message();
            return run;
        }
    }
    // Only finish can tell that the text ended inside an object; feed has to assume that more is
    // coming.
    if (auto s = stream.finish(); !s) run.error = s.error().message();
    return run;
}

TEST(JSONObjectStream, ObjectsSeparatedByWhiteSpaceWhateverThePieces) {
    // The second object holds braces and an escaped quote inside a string, which must not count as
    // structure. The last two objects touch with nothing between them.
    std::string text = " {\"a\":1}\n{\"b\":\"x}{\\\"\"}\t\r\n{\"c\":[1,{\"d\":[]}]}{\"e\":{}}  \n";
    std::vector<std::string> want = {R"({"a":1})", R"({"b":"x}{\""})", R"({"c":[1,{"d":[]}]})", R"({"e":{}})"};
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        auto run = runStream(text, piece);
        EXPECT_EQ(run.error, "") << "piece " << piece;
        EXPECT_EQ(run.objects, want) << "piece " << piece;
    }
}

// The bulk member is cut out only where the parser would have read it as the object's own string;
// everywhere else the object is parsed whole, and what the handler sees is the same either way.
TEST(JSONObjectStream, BulkMemberCutOutOnlyWhereItIsTheObjectsOwnPlainString) {
    struct Case {
        std::string name, text;
        std::optional<std::string> bulk;  // the value handed over as it stood
        std::string object;               // the object as the handler gets it
    };
    // When the value is cut out, the handler gets it as bulk and finds an empty string in the
    // object. With nullopt the object keeps its parsed value, as in the escaped case, where QU\/J
    // becomes QU/J. An object text of "json: " means that an error is expected and no object.
    std::vector<Case> cases = {
        {"cut", R"({"type":"result","audio_base64":"QUJD","rate":1})", "QUJD",
         R"({"audio_base64":"","rate":1,"type":"result"})"},
        {"blanks around the colon", "{\"audio_base64\" :\n \"QUJD\" }", "QUJD", R"({"audio_base64":""})"},
        {"the name inside another string first", R"({"note":"\"audio_base64\":\"X\"","audio_base64":"RUZH"})", "RUZH",
         R"({"audio_base64":"","note":"\"audio_base64\":\"X\""})"},
        {"escaped value", R"({"audio_base64":"QU\/J"})", std::nullopt, R"({"audio_base64":"QU/J"})"},
        {"control character", "{\"audio_base64\":\"QU\nJ\"}", std::nullopt, "json: "},
        {"nested member", R"({"meta":{"audio_base64":"QUJD"}})", std::nullopt, R"({"meta":{"audio_base64":"QUJD"}})"},
        {"not a string", R"({"audio_base64":12})", std::nullopt, R"({"audio_base64":12})"},
        {"a second member of the name wins", R"({"audio_base64":"QUJD","audio_base64":"RUZH"})", std::nullopt,
         R"({"audio_base64":"RUZH"})"},
        {"no such member", R"({"type":"progress"})", std::nullopt, R"({"type":"progress"})"},
        {"malformed elsewhere", R"({"audio_base64":"QUJD",})", std::nullopt, "json: "},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, c.text.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            std::vector<std::string> seen;
            std::vector<std::optional<std::string>> bulks;
            JSONObjectStream stream("audio_base64",
                                    [&](const nlohmann::json& obj, std::optional<std::string_view> bulk) -> Status {
                                        seen.push_back(obj.dump());
                                        // The view is copied inside the handler, so the comparison
                                        // below doesn't depend on how long its bytes live.
                                        bulks.push_back(bulk ? std::optional<std::string>(*bulk) : std::nullopt);
                                        return {};
                                    });
            std::string error;
            // There is no finish here: a complete object must reach the handler from feed alone.
            for (size_t at = 0; at < c.text.size() && error.empty(); at += piece)
                if (auto s = stream.feed(std::string_view(c.text).substr(at, piece)); !s) error = s.error().message();
            if (c.object.starts_with("json: ")) {
                EXPECT_TRUE(error.starts_with("json: ")) << error;
                EXPECT_TRUE(seen.empty());
                continue;
            }
            EXPECT_EQ(error, "");
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], c.object);
            EXPECT_EQ(bulks[0], c.bulk);
        }
    }
}

TEST(JSONObjectStream, FailsOnAnythingButObjects) {
    struct Case {
        std::string text;
        size_t objectsBefore;
        std::string error;  // a part of the message
    };
    // objectsBefore counts what was delivered before the failure. An object inside an array is not
    // delivered, and after the handler fails on "stop" the next object must not arrive, even when
    // both came in one piece.
    std::vector<Case> cases = {
        {"{\"a\":1} 42", 1, "number"},
        {"[{\"a\":1}]", 0, "array"},
        {"\"text\"", 0, "string"},
        {"null", 0, "null"},
        {"{\"a\":1} x", 1, "invalid character"},
        {"{\"a\" 1}", 0, "json: "},
        {"{\"a\":1]", 0, "json: "},
        {"{\"a\":1}{\"b\":", 1, "unexpected EOF"},
        {"{\"a\":\"open string", 0, "unexpected EOF"},
        {"{\"stop\":true} {\"never\":1}", 1, "stopped by handler"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, c.text.size()}) {
            auto run = runStream(c.text, piece);
            EXPECT_EQ(run.objects.size(), c.objectsBefore) << c.text;
            EXPECT_NE(run.error.find(c.error), std::string::npos) << c.text << " gave: " << run.error;
        }
    }
}

TEST(SettingText, NumbersBooleansNullAndStrings) {
    struct Case {
        nlohmann::json value;
        std::string text;
    };
    // Integers and floating-point values share one format: 1000000 and 1e6 both give "1e+06",
    // while 123456 stays in plain digits. 0.1 + 0.2 needs all 17 digits to be told from 0.3.
    std::vector<Case> cases = {
        {24000, "24000"}, {24000.0, "24000"}, {0.85, "0.85"},     {40, "40"},
        {0.7, "0.7"},     {1e6, "1e+06"},     {1000000, "1e+06"}, {123456, "123456"},
        {1e-5, "1e-05"},  {0.0001, "0.0001"}, {-2.5, "-2.5"},     {0.1 + 0.2, "0.30000000000000004"},
        {true, "true"},   {false, "false"},   {nullptr, "<nil>"}, {"en", "en"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(settingText(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace orvane::client
