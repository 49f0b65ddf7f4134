/*
 * Calls operations through Bindings the way a remote caller would: by name, with a JSON list of
 * arguments, getting back a JSON value or an error text. fill registers a shared set of small
 * lambdas, chosen so that their parameter and return types exercise different conversions. The
 * tests then check three stages in turn: decoding arguments into C++ types, refusing arguments
 * that do not fit, and encoding what the operation returned or threw. Each test builds its own
 * Bindings, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "shell/bindings.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;

namespace {

struct Record {
    std::string name;
    int count = 0;
};
// Found by argument-dependent lookup when a Record is turned into json, so it has to stay in the
// same namespace as Record.
void to_json(json& j, const Record& r) { j = json{{"name", r.name}, {"count", r.count}}; }

// The names bound here are also the prefixes of the expected error texts, so renaming an operation
// means changing those texts too.
void fill(Bindings& b) {
    b.bind("Concat", [](std::string a, std::string b) { return a + b; });
    // Mixes required, optional and numeric parameters, so an error can be tied to a position in a
    // longer list. Both numbers show up in one result: start 1.5 and duration 2 give end 3.5.
    b.bind("Clip", [](std::string track, std::optional<std::string> audio, std::optional<std::string> gen, double start,
                      double duration) {
        return json{{"track", track},
                    {"audio", audio ? json(*audio) : json(nullptr)},
                    {"gen", gen ? json(*gen) : json(nullptr)},
                    {"end", start + duration}};
    });
    b.bind("Count", [](std::vector<std::string> v) { return static_cast<int>(v.size()); });
    // Two integer widths side by side: a value such as 4294967296 fits the first parameter but not
    // the second.
    b.bind("Integers", [](std::int64_t big, int small) { return json::array({big, small}); });
    b.bind("Settings", [](json settings) { return settings; });
    b.bind("Fails", []() -> Status { return fail("insert job: disk full"); });
    b.bind("Nothing", []() {});
    b.bind("Maybe", [](std::string s) -> Result<std::optional<Record>> {
        // An empty name is a success that holds no record, which is distinct from a failed Result.
        if (s.empty()) {
            return std::optional<Record>{};
        }
        return std::optional<Record>{Record{s, 2}};
    });
    b.bind("Empty", []() { return NullableList<std::string>{}; });
    b.bind("Full", []() { return NullableList<std::string>{{"a"}}; });
    b.bind("Plain", []() { return std::vector<std::string>{}; });
}

TEST(Bindings, DecodesArgumentsByParameterType) {
    Bindings b;
    fill(b);
    EXPECT_EQ(*b.call("Concat", json::array({"a", "b"})), json("ab"));
    EXPECT_EQ(*b.call("Count", json::array({json::array({"x", "y", "z"})})), json(3));
    // A null in place of a list decodes as an empty list, hence the count 0.
    EXPECT_EQ(*b.call("Count", json::array({nullptr})), json(0));
    // Compares the printed text, so every digit of the lowest 64-bit and 32-bit values must
    // survive the round trip.
    EXPECT_EQ(b.call("Integers", json::parse("[-9223372036854775808,-2147483648]"))->dump(),
              "[-9223372036854775808,-2147483648]");
    EXPECT_EQ(*b.call("Settings", json::array({json{{"temperature", 0.7}}})), (json{{"temperature", 0.7}}));

    // The last argument is a JSON integer given to a double parameter, which is accepted; the
    // reverse, 1.0 for an int, is refused in the next test.
    auto clip = b.call("Clip", json::array({"t1", nullptr, "g1", 1.5, 2}));
    ASSERT_OK(clip) << clip.error().message();
    EXPECT_EQ((*clip)["audio"], json(nullptr));
    EXPECT_EQ((*clip)["gen"], json("g1"));
    EXPECT_DOUBLE_EQ((*clip)["end"].get<double>(), 3.5);
}

TEST(Bindings, RejectsWrongArgumentsWithTextsNamingThem) {
    Bindings b;
    fill(b);
    // Positions in the texts count from 1, for arguments and for list elements alike: the 5 in
    // ["a", 5] is argument 2.
    struct Case {
        const char* op;
        json args;
        const char* error;
    } cases[] = {
        {"Concat", json::array({"a"}), "Concat: expected 2 arguments, got 1"},
        {"Concat", json::array({"a", "b", "c"}), "Concat: expected 2 arguments, got 3"},
        {"Concat", json::array({"a", 5}), "Concat: argument 2: expected a text, got number"},
        {"Concat", json{{"a", 1}}, "Concat: arguments must be a list, got object"},
        {"Clip", json::array({"t", 3, nullptr, 0, 0}), "Clip: argument 2: expected a text, got number"},
        {"Clip", json::array({"t", nullptr, nullptr, "0", 0}), "Clip: argument 4: expected a number, got text"},
        {"Count", json::array({json::array({"x", 1})}), "Count: argument 1: element 2 is number, expected a text"},
        {"Count", json::array({"x"}), "Count: argument 1: expected a list of texts, got text"},
        {"Settings", json::array({json::array()}), "Settings: argument 1: expected an object, got list"},
        {"Nope", json::array(), "unknown operation: Nope"},
        // Found by fuzzing: these used to arrive wrapped around, as -1 and 0.
        {"Integers", json::parse("[18446744073709551615,0]"),
         "Integers: argument 1: integer 18446744073709551615 out of range"},
        {"Integers", json::parse("[0,4294967296]"), "Integers: argument 2: integer 4294967296 out of range"},
        {"Integers", json::parse("[0,-2147483649]"), "Integers: argument 2: integer -2147483649 out of range"},
        {"Integers", json::parse("[0,1.0]"), "Integers: argument 2: expected an integer, got number"},
    };
    for (const auto& c : cases) {
        auto r = b.call(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << c.args.dump();
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// {"a": {"a": ... {"a": 1}}} with depth levels of objects.
json nested(int depth) {
    // Builds from the inside out with a loop: depth 0 gives 1, depth 2 gives {"a":{"a":1}}. Moving
    // the value at each step avoids copying the whole tree built so far.
    json v = 1;
    for (int i = 0; i < depth; ++i) {
        json outer = json::object();
        outer["a"] = std::move(v);
        v = std::move(outer);
    }
    return v;
}

TEST(Bindings, RefusesArgumentsNestedTooDeep) {
    Bindings b;
    int called = 0;
    b.bind("QwenDesign", [&](std::string, std::string, std::string, json settings) {
        ++called;
        return settings.is_object();
    });
    b.bind("Count", [](std::vector<std::string> v) { return static_cast<int>(v.size()); });
    // The limit applies to each argument and counts lists as well as objects. In the Count case
    // the list around nested(64) adds a level, making 65. The outer argument list is not counted,
    // since nested(64) passes as a direct argument.
    struct Case {
        const char* op;
        json args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"QwenDesign", json::array({"p", "t", "x", nested(64)}), nullptr},
        {"QwenDesign", json::array({"p", "t", "x", nested(65)}),
         "QwenDesign: argument 4: nested deeper than 64 levels"},
        {"QwenDesign", json::array({"p", "t", "x", nested(5000)}),
         "QwenDesign: argument 4: nested deeper than 64 levels"},
        // A deep value where a text belongs is refused for its depth before its type is looked at.
        {"QwenDesign", json::array({nested(100), "t", "x", json::object()}),
         "QwenDesign: argument 1: nested deeper than 64 levels"},
        {"Count", json::array({json::array({nested(64)})}), "Count: argument 1: nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        auto r = b.call(c.op, c.args);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // Only the nested(64) case may reach the lambda; a refused call must not run the operation.
    EXPECT_EQ(called, 1);
}

TEST(Bindings, EncodesResults) {
    Bindings b;
    fill(b);
    auto failed = b.call("Fails", json::array());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "insert job: disk full");  // the operation's text, unchanged

    EXPECT_EQ(*b.call("Nothing", json::array()), json(nullptr));
    EXPECT_EQ(*b.call("Maybe", json::array({""})), json(nullptr));
    EXPECT_EQ(*b.call("Maybe", json::array({"x"})), (json{{"name", "x"}, {"count", 2}}));
    EXPECT_EQ(*b.call("Empty", json::array()), json(nullptr));
    EXPECT_EQ(*b.call("Full", json::array()), json::array({"a"}));
    EXPECT_EQ(*b.call("Plain", json::array()), json::array());  // only asked-for lists become null
}

TEST(Bindings, ExceptionsFromAnOperationBecomeErrors) {
    Bindings b;
    // The return type is spelled out because a body that only throws would be deduced as void.
    // Unlike a returned failure, whose text passes unchanged, the exception's text gets the
    // operation's name in front.
    b.bind("Throws", []() -> int { throw std::runtime_error("boom"); });
    auto r = b.call("Throws", json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Throws: boom");
}

}  // namespace
