/*
 * Exercises the core helpers without any service: error chains and TRY, cancellable scopes, random
 * ids, time and number text, and reading lines from a descriptor. The text and line tests are
 * tables that compare exact results, while the scope tests use real threads and short real waits,
 * with wide margins on the clock. Scopes form a tree in which an end travels from parent to child
 * and the first reason stays. The TRY test shares a counter with the functions it runs and must
 * reset it before each run.
 */
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/error.h"
#include "core/lines.h"
#include "core/random.h"
#include "core/time.h"
#include "core/uuid.h"
#include "support/testing.h"

using namespace orvane;
using namespace std::chrono_literals;

TEST(Error, WrappingKeepsTextAndKindThroughTheChain) {
    // Each wrap puts its text and a colon in front and keeps the wrapped error as the cause. The
    // kind is then found two layers down, and cause() gives the next layer with the rest of the
    // text.
    Error e = wrap(wrap(errors::notFound(), "get job"), "cancel job");
    EXPECT_EQ(e.message(), "cancel job: get job: sql: no rows in result set");
    EXPECT_TRUE(errors::is(e, Errc::not_found));
    EXPECT_FALSE(errors::is(e, Errc::cancelled));
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "get job: sql: no rows in result set");

    // An error can also be built from a finished text and another error; it then takes on the kind
    // of that error while its message stays as given.
    Error formatted("create project directory /x/raw: permission denied", errors::cancelled());
    EXPECT_TRUE(formatted.is(Errc::cancelled));
    EXPECT_FALSE(Error("plain").is(Errc::not_found));
}

namespace try_flow {

// Counts the calls of word, so that a TRY that evaluated its argument twice would be noticed. It
// outlives a single run of pipeline, so the test sets it to zero before each one.
int evaluations = 0;
Result<std::string> word(bool ok) {
    // Counted before the failure check, so that failing calls are included.
    ++evaluations;
    if (!ok) return fail(Error("no word", Errc::not_found));
    return std::string("word");
}
// Fails with a text alone and is not counted, so only the two word steps show in the counter.
Status check(bool ok) { return ok ? Status{} : fail("check failed"); }

// Each step's value is used, a failure returns at once with the very error (kind included).
Result<std::string> pipeline(bool first, bool second, bool third, std::vector<std::string>& trail) {
    // TRY is used as an expression here and yields the value inside the result. For the Status
    // below it stands alone, as there is no value to use.
    std::string a = TRY(word(first));
    trail.push_back(a);
    TRY(check(second));
    trail.push_back("checked");
    std::string b = TRY(word(third));
    return a + "+" + b;
}

}  // namespace try_flow

TEST(Error, TryPropagatesTheErrorAndYieldsTheValue) {
    struct Case {
        bool first, second, third;
        const char* result;  // nullptr: an error
        const char* error;
        std::vector<std::string> trail;
        int evaluations;
    } cases[] = {
        {true, true, true, "word+word", nullptr, {"word", "checked"}, 2},
        {false, true, true, nullptr, "no word", {}, 1},
        {true, false, true, nullptr, "check failed", {"word"}, 1},
        {true, true, false, nullptr, "no word", {"word", "checked"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> trail;
        try_flow::evaluations = 0;
        auto r = try_flow::pipeline(c.first, c.second, c.third, trail);
        EXPECT_EQ(trail, c.trail);
        // The expression inside TRY runs exactly once.
        EXPECT_EQ(try_flow::evaluations, c.evaluations);
        if (c.result) {
            ASSERT_OK(r);
            EXPECT_EQ(*r, c.result);
        } else {
            EXPECT_ERROR(r, c.error);
            // Selects the row in which only the last step fails and checks that the kind survives
            // along with the text.
            if (!c.third && c.first && c.second) {
                EXPECT_TRUE(r.error().is(Errc::not_found));
            }
        }
    }
}

TEST(TestHelpers, OkAndErrorAssertionsShowTheErrorText) {
    Result<int> bad = fail("disk full");
    Result<int> good = 7;
    // The helpers are called directly and their result is inspected, since going through the
    // assertion macros would make this test fail itself. The first argument is the source text of
    // the expression, which opens the failure message.
    auto okOnBad = orvane::testing::resultIsOk("bad", bad);
    EXPECT_FALSE(okOnBad);
    EXPECT_STREQ(okOnBad.message(), "bad failed: disk full");
    EXPECT_TRUE(orvane::testing::resultIsOk("good", good));
    EXPECT_TRUE(orvane::testing::resultFailsWith("bad", "t", bad, "disk"));
    auto wrongText = orvane::testing::resultFailsWith("bad", "t", bad, "quota");
    EXPECT_FALSE(wrongText);
    EXPECT_STREQ(wrongText.message(), "bad failed with \"disk full\"; expected it to contain \"quota\"");
    // A success must be rejected as well: a result without an error cannot contain the wanted
    // text.
    EXPECT_FALSE(orvane::testing::resultFailsWith("good", "t", good, "disk"));
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    std::atomic<int> calls = 0;
    // The registration has to stay in a variable, because the callback is dropped when it is
    // destroyed.
    auto reg = child.onCancel([&] { calls++; });
    EXPECT_FALSE(child.done());
    // The end comes from the parent, then twice more from either side. The callback count of 1
    // below shows that the repeats have no effect.
    cancelParent();
    cancelParent();
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(child.err());
    EXPECT_TRUE(child.err()->is(Errc::cancelled));
    EXPECT_EQ(child.err()->message(), "context canceled");

    // Registering on an ended scope runs the callback at once.
    bool ran = false;
    auto late = child.onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
    // A child of an ended scope is born ended.
    auto [grandchild, cg] = Context::withCancel(child);
    EXPECT_TRUE(grandchild.done());
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    // The end of a scope travels down the tree only, so the parent must still be running after
    // this.
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
    cancelParent();
}

TEST(Context, DeadlineEndsTheScopeAndWakesSleepers) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    auto start = std::chrono::steady_clock::now();
    // A false return means the sleep was cut short. The deadline comes after 50 ms and the sleep
    // asks for 10 s, so the 5 s bound leaves a slow machine plenty of room and still tells the two
    // apart.
    EXPECT_FALSE(ctx.sleepFor(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(ctx.err());
    EXPECT_TRUE(ctx.err()->is(Errc::deadline_exceeded));
    EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
    // Cancelling after the deadline does not change the reason.
    cancel();
    EXPECT_TRUE(ctx.err()->is(Errc::deadline_exceeded));
}

// The threads of this process, from the kernel's own count.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // "Threads:" is 8 characters long and stoi skips the blanks after it. Should the line be
    // missing, the result is -1.
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Deadlines in any order end their scopes in time order, a later-made earlier deadline first, and
// thousands of them take no thread each.
TEST(Context, ThousandsOfDeadlinesShareOneTimer) {
    // One deadline is run to its end before counting, so that a timer thread started by first use
    // is already part of the count.
    auto [warm, cancelWarm] = Context::withTimeout(Context::background(), 1ms);
    warm.wait();
    const int before = threadCount();
    std::vector<std::pair<Context, CancelFunc>> scopes;
    // The deadlines lie 400 to 2399 ms after the creation of their scopes, one millisecond apart.
    for (int i = 0; i < 2000; ++i) scopes.push_back(Context::withTimeout(Context::background(), 400ms + i * 1ms));
    // Made last but due first, so a timer already waiting for the 400 ms deadline has to be woken
    // for it.
    auto [early, cancelEarly] = Context::withTimeout(Context::background(), 20ms);
    EXPECT_LE(threadCount(), before + 1);
    early.wait();
    EXPECT_FALSE(scopes.front().first.done()) << "the early deadline came first";
    // Half of them end early by hand; the rest by their deadlines.
    for (int i = 0; i < 2000; i += 2) scopes[i].second();
    // Scopes cancelled by hand return at once, and the last of the others ends after about 2.4 s.
    // Even indexes must then report a cancel and odd ones a deadline.
    for (auto& [ctx, cancel] : scopes) ctx.wait();
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(scopes[i].first.err()->is(i % 2 ? Errc::deadline_exceeded : Errc::cancelled)) << i;
}

TEST(Context, SleepIsInterruptedByCancelFromAnotherThread) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c();
    });
    EXPECT_FALSE(ctx.sleepFor(30s));
    t.join();
    // On an ended scope even a sleep of zero returns false, so the return value tells whether the
    // scope is still alive and not only whether time was cut short.
    EXPECT_TRUE(ctx.sleepFor(0ms) == false);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    bool ran = false;
    {
        // Leaving the inner block destroys the registration, which removes the callback before the
        // cancel below.
        auto reg = ctx.onCancel([&] { ran = true; });
    }
    cancel();
    EXPECT_FALSE(ran);
}

TEST(Uuid, Version4TextFormAndUniqueness) {
    // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant bits of RFC 4122.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = newUUID();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 1000 entries mean that no id came up twice.
    EXPECT_EQ(seen.size(), 1000u);
    // The argument counts bytes and each takes two digits, hence 32 characters for 16.
    std::string hex = randomHex(16);
    EXPECT_TRUE(std::regex_match(hex, std::regex("^[0-9a-f]{32}$"))) << hex;
    EXPECT_NE(hex, randomHex(16));
}

TEST(TimeFormat, RFC3339HasFractionOnlyWhenNonZero) {
    struct Case {
        Time t;
        const char* want;
    } cases[] = {
        {*Time::fromCivil(2025, 3, 1, 10, 20, 30), "2025-03-01T10:20:30Z"},
        {*Time::fromCivil(2025, 3, 1, 10, 20, 30, 500'000'000), "2025-03-01T10:20:30.5Z"},
        {*Time::fromCivil(2025, 3, 1, 10, 20, 30, 123'456'789), "2025-03-01T10:20:30.123456789Z"},
        {Time{}, "0001-01-01T00:00:00Z"},
        {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
        {*Time::fromCivil(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
        {*Time::fromCivil(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
    };
    for (auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.want);
    EXPECT_TRUE(Time{}.isZero());
    EXPECT_EQ(formatDumpTime(*Time::fromCivil(2024, 5, 1, 10, 20, 30)), "2024-05-01 10:20:30 +0000 UTC");
}

TEST(TimeFormat, StoredTimeLayouts) {
    struct Case {
        const char* text;
        const char* want;  // RFC 3339, or nullptr when no layout fits
    } cases[] = {
        {"2025-03-01 10:20:30", "2025-03-01T10:20:30Z"},
        {"2025-03-01T10:20:30", "2025-03-01T10:20:30Z"},
        {"2025-03-01T10:20:30Z", "2025-03-01T10:20:30Z"},
        {"2025-03-01 10:20:30.25", "2025-03-01T10:20:30.25Z"},
        {"2025-03-01 10:20:30.123+02:00", "2025-03-01T08:20:30.123Z"},
        {"2025-03-01T10:20:30-01:30", "2025-03-01T11:50:30Z"},
        {"2025-03-01 10:20", "2025-03-01T10:20:00Z"},
        {"2025-03-01T10:20", "2025-03-01T10:20:00Z"},
        {"2025-03-01", "2025-03-01T00:00:00Z"},
        {"2025-03-01 9:05:00", "2025-03-01T09:05:00Z"},
        {"2024-05-01 10:20:30 +0000 UTC", "2024-05-01T10:20:30Z"},
        {"2024-05-01 10:20:30.5 +0000 UTC", "2024-05-01T10:20:30.5Z"},
        {"yesterday", nullptr},
        {"2025-13-01", nullptr},
        {"2025-02-30 10:00:00", nullptr},
        {"2025-03-01 10:20:30 trailing", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        auto t = parseStoredTime(c.text);
        if (!c.want) {
            EXPECT_FALSE(t) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(formatRFC3339(*t), c.want) << c.text;
        }
    }
    auto rt = parseRFC3339("2025-03-01T10:20:30.5+01:00");
    ASSERT_TRUE(rt);
    EXPECT_EQ(formatRFC3339(*rt), "2025-03-01T09:20:30.5Z");
}

TEST(NumberFormat, ShortestDigitsWithExponentOutsideTheDecimalRange) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {1e6, "1e+06"},
        {1e-5, "1e-05"},
        {0.85, "0.85"},
        {24000, "24000"},
        {123456, "123456"},
        {1234567, "1.234567e+06"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0, "0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
    };
    for (auto& c : cases) EXPECT_EQ(formatNumber(c.v), c.want) << c.v;
}

// The writer sends its pieces with pauses, so lines cross read boundaries as they do from a child.
TEST(Lines, LinesArriveWholeAcrossReadsAndLongOnesInPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    };
    // The limit is 8 bytes: 18 letters arrive as 8, 8 and 2. Line ends are removed, including the
    // carriage return of a CRLF.
    std::vector<Case> cases = {
        {"empty output", {}, {}},
        {"split across writes", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
        {"crlf and a last line without newline", {"a\r\nb\r\n", "tail"}, {"a", "b", "tail"}},
        {"blank lines kept", {"\n\nx\n"}, {"", "", "x"}},
        {"long line with newline in pieces", {"abcdefghijklmnopqr\n"}, {"abcdefgh", "ijklmnop", "qr"}},
        {"long line without newline never held whole", {"abcdefghijklmnopqrs"}, {"abcdefgh", "ijklmnop", "qrs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Writing happens on its own thread while this one reads. Closing the write end is what
        // gives readLines its end of input; without it the read would wait for more.
        std::thread writer([&] {
            for (const auto& w : c.writes) {
                ASSERT_EQ(::write(fds[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
                std::this_thread::sleep_for(5ms);
            }
            ::close(fds[1]);
        });
        std::vector<std::string> got;
        // The lines are passed as views, so got stores a copy of each.
        lines::readLines(fds[0], 8, [&](std::string_view l) { got.emplace_back(l); });
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(got, c.lines);
    }
}
