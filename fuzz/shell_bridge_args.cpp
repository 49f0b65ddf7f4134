// Decoding of bound-call arguments: a JSON body, as the bridge parses it, against operations of
// every parameter kind the front-end uses. A call either fails with a text that names the
// operation or reaches the function with exactly the values that were sent.
//
// Input: one selector byte (the operation), then the request body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shell/bindings.h"

namespace {

using orvane::shell::Bindings;
using orvane::shell::json;
using orvane::fuzz::violated;

// Each operation answers its decoded arguments as they reached it.
struct Op {
    const char* name;
    // How the front-end's value should look once decoded: null lists and settings become empty.
    std::vector<char> kinds;  // s text, d real, b boolean, i integer, n small integer, l list of texts,
                              // o settings object, t optional text
};

const Op kOps[] = {
    {"Texts", {'s', 's'}},
    {"Clip", {'s', 't', 't', 'd', 'd'}},
    {"Qwen", {'s', 's', 's', 'l', 'o'}},
    {"Nothing", {}},
    {"Numbers", {'i', 'n', 'b'}},
};

Bindings* gBindings = nullptr;

json expectedValue(char kind, const json& v) {
    switch (kind) {
        case 'l': return v.is_null() ? json::array() : v;
        case 'o': return v.is_null() ? json::object() : v;
        case 'd': return json(v.get<double>());
        default: return v;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace std::string_literals;
    orvane::fuzz::writeSeedsIfAsked({
        "\x00[\"a\",\"b\"]"s,
        "\x00[\"a\"]"s,
        "\x00{\"a\":1}"s,
        "\x00[\"\\u00e9\\ud83d\\ude00\", \"\"]"s,
        "\x01[\"c\",null,\"g\",1.5,2]"s,
        "\x01[\"c\",\"a\",null,-0.0,1e308]"s,
        "\x01[\"c\",1,null,0,0]"s,
        "\x02[\"p\",\"t\",\"x\",[\"a.wav\",\"b.wav\"],{\"language\":\"en\"}]"s,
        "\x02[\"p\",\"t\",\"x\",null,null]"s,
        "\x02[\"p\",\"t\",\"x\",[1],{}]"s,
        "\x02[\"p\",\"t\",\"x\",[],[]]"s,
        "\x03[]"s,
        "\x03null"s,
        "\x04[9223372036854775807,2147483647,true]"s,
        "\x04[-9223372036854775808,-2147483648,false]"s,
        "\x04[18446744073709551615,4294967296,true]"s,
        "\x04[1.0,1,1]"s,
    });
    static Bindings bindings;
    bindings.bind("Texts", [](std::string a, std::string b) { return json::array({a, b}); });
    bindings.bind("Clip", [](std::string track, std::optional<std::string> audio, std::optional<std::string> gen,
                             double start, double duration) {
        return json::array({track, audio ? json(*audio) : json(), gen ? json(*gen) : json(), start, duration});
    });
    bindings.bind("Qwen", [](std::string project, std::string title, std::string text, std::vector<std::string> wavs,
                             json settings) { return json::array({project, title, text, wavs, settings}); });
    bindings.bind("Nothing", [] {});
    bindings.bind("Numbers", [](std::int64_t big, int small, bool flag) { return json::array({big, small, flag}); });
    gBindings = &bindings;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Op& op = kOps[data[0] % std::size(kOps)];
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    json args = json::parse(body, nullptr, false);
    if (args.is_discarded()) return 0;

    auto r = gBindings->call(op.name, args);
    if (!r) {
        const std::string& msg = r.error().message();
        if (!msg.starts_with(std::string(op.name) + ": ")) violated("error without the operation's name", msg);
        return 0;
    }
    // Whatever was accepted must have had the declared shape, and must arrive unchanged.
    if (!args.is_array() || args.size() != op.kinds.size()) violated("wrong arity accepted", args.dump());
    json expected = json::array();
    for (size_t i = 0; i < op.kinds.size(); ++i) expected.push_back(expectedValue(op.kinds[i], args[i]));
    const json got = op.kinds.empty() ? json::array() : *r;
    // Compared as text: the JSON equality treats 2^64-1 and -1 as the same number.
    if (!op.kinds.empty() && got.dump() != expected.dump())
        violated("decoded arguments differ from the ones sent",
                 fmt::format("sent {} got {}", args.dump(), got.dump()));
    // The answer goes back through the same encoder the bridge uses.
    (void)json({{"result", *r}}).dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}
