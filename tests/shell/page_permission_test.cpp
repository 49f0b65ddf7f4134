// What the window's web view grants: the microphone to the application's own page, nothing else
// to anyone.

#include <gtest/gtest.h>

#include "shell/page_permission.h"

namespace orvane::shell {
namespace {

TEST(PagePermission, OnlyTheOwnPageGetsOnlyTheMicrophone) {
    const std::string origin = "http://127.0.0.1:41234";
    struct Case {
        const char* page;
        PageAsk ask;
        bool granted;
    } cases[] = {
        {"http://127.0.0.1:41234/projects/p1/audio", PageAsk::microphone, true},
        {"http://127.0.0.1:41234/", PageAsk::microphone, true},
        {"http://127.0.0.1:41234", PageAsk::microphone, true},
        {"http://127.0.0.1:41234/?token=abc", PageAsk::microphone, true},
        {"http://127.0.0.1:41234#/voices", PageAsk::microphone, true},
        // The own page asking for more than the microphone.
        {"http://127.0.0.1:41234/", PageAsk::camera, false},
        {"http://127.0.0.1:41234/", PageAsk::screen, false},
        {"http://127.0.0.1:41234/", PageAsk::other, false},
        // Another origin: a port that begins like ours, another host or scheme, a look-alike.
        {"http://127.0.0.1:412345/", PageAsk::microphone, false},
        {"http://127.0.0.1:4123/", PageAsk::microphone, false},
        {"http://localhost:41234/", PageAsk::microphone, false},
        {"https://127.0.0.1:41234/", PageAsk::microphone, false},
        {"http://127.0.0.1:41234.example.com/", PageAsk::microphone, false},
        {"http://127.0.0.1:41234@evil.example/", PageAsk::microphone, false},
        {"file:///home/user/page.html", PageAsk::microphone, false},
        {"about:blank", PageAsk::microphone, false},
        {"", PageAsk::microphone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(grantsPageAsk(c.page, origin, c.ask), c.granted);
    }
    // Before the window knows its origin, nothing is granted.
    EXPECT_FALSE(grantsPageAsk("", "", PageAsk::microphone));
    EXPECT_FALSE(grantsPageAsk("http://127.0.0.1:41234/", "", PageAsk::microphone));
}

}  // namespace
}  // namespace orvane::shell
