// Who gets through to the speech API: the Host check that stops a rebound name, the origin check
// that stops other web pages, and the key.

#include <gtest/gtest.h>

#include "api/guard.h"

using namespace orvane::api;

namespace {

// The two allowed hosts differ in form: studio.lan is matched together with the port above it,
// 12806, while box.local:9000 brings its own.
const GuardPolicy kPolicy{.key = "orv-secret",
                          .port = 12806,
                          .bind = "127.0.0.1",
                          .allowedHosts = {"studio.lan", "box.local:9000"},
                          .allowedOrigins = {"https://chat.example"}};

// One request and the verdict expected for it: status 0 lets it through, 403 refuses the host or
// the origin, 401 the key.
struct Case {
    const char* name;
    GuardRequest req;
    int status;
    // Rows that leave this out run under kPolicy; only the LAN address row passes another.
    GuardPolicy policy = kPolicy;
};

// The request's texts are host, origin and authorization, in that order. Apart from the last row,
// each refused row spoils one of them and keeps the others acceptable, so the status shows which
// check refused it.
TEST(Guard, DecidesEachRequest) {
    const char* ok = "Bearer orv-secret";
    GuardPolicy wide = kPolicy;
    // Only the bind address differs from kPolicy: listening on all interfaces must not widen the
    // set of accepted hosts.
    wide.bind = "0.0.0.0";
    const Case cases[] = {
        {"loopback name with the port", {"127.0.0.1:12806", "", ok}, 0},
        {"localhost with the port", {"localhost:12806", "", ok}, 0},
        {"localhost in capitals", {"LOCALHOST:12806", "", ok}, 0},
        {"IPv6 loopback", {"[::1]:12806", "", ok}, 0},
        {"another port", {"127.0.0.1:12807", "", ok}, 403},
        {"no port names port 80", {"localhost", "", ok}, 403},
        {"no Host header", {"", "", ok}, 403},
        {"a rebound name", {"attacker.example:12806", "", ok}, 403},
        {"a name that ends like localhost", {"evil-localhost:12806", "", ok}, 403},
        {"a host the user added, any port of ours", {"studio.lan:12806", "", ok}, 0},
        {"a host:port the user added", {"box.local:9000", "", ok}, 0},
        {"the added host on another port", {"studio.lan:1", "", ok}, 403},
        {"a LAN address while listening everywhere is not enough", {"192.168.1.20:12806", "", ok}, 403, wide},
        {"a bad port", {"localhost:12x06", "", ok}, 403},
        {"an allowed origin", {"localhost:12806", "https://chat.example", ok}, 0},
        {"an allowed origin with a slash", {"localhost:12806", "https://chat.example/", ok}, 0},
        {"another origin", {"localhost:12806", "https://evil.example", ok}, 403},
        {"the null origin", {"localhost:12806", "null", ok}, 403},
        {"no key", {"localhost:12806", "", ""}, 401},
        {"a wrong key", {"localhost:12806", "", "Bearer orv-secreT"}, 401},
        {"a longer key", {"localhost:12806", "", "Bearer orv-secret2"}, 401},
        {"a key without the scheme", {"localhost:12806", "", "orv-secret"}, 401},
        {"the scheme in small letters", {"localhost:12806", "", "bearer orv-secret"}, 0},
        {"basic auth", {"localhost:12806", "", "Basic b3J2LXNlY3JldA=="}, 401},
        // The host is looked at first: a rebound page learns nothing about the key.
        {"a rebound name without a key", {"attacker.example:12806", "", ""}, 403},
    };
    for (const auto& c : cases) {
        auto v = guard(c.req, c.policy);
        EXPECT_EQ(v.status, c.status) << c.name << ": " << v.message;
    }
}

TEST(Guard, NoStoredKeyLetsNobodyIn) {
    GuardPolicy p = kPolicy;
    p.key = "";
    // sameSecret holds two empty texts equal, so comparing alone would let a header through that
    // has the scheme and nothing after it. With no key stored, guard has to refuse on its own.
    EXPECT_EQ(guard({"localhost:12806", "", "Bearer "}, p).status, 401);
}

// The pairs include a text that is the start of the other: "abc" against "abcd" must fail, so
// comparing only up to the shorter length is not enough.
TEST(Guard, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_FALSE(sameSecret("", "a"));
    EXPECT_TRUE(sameSecret("", ""));
}

}  // namespace
