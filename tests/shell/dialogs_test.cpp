#include <gtest/gtest.h>

#include "shell/dialogs.h"
#include "support/testing.h"

using namespace orvane;
using namespace orvane::shell;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

TEST(ScriptedDialogs, AnswersInOrderAndFailsWhenExhausted) {
    TempDir dir;
    std::string script = dir.file("answers.json");
    writeFile(script, R"([{"paths": ["/a.wav", "/b.mp3"]}, {"cancel": true}, {"path": "/out.wav"}, {"cancel": true}])");
    ScopedEnv env("ORVANE_DIALOG_SCRIPT", script.c_str());
    auto d = scriptedOr(std::make_unique<UnavailableDialogs>());

    auto many = d->openFiles({});
    ASSERT_OK(many);
    EXPECT_EQ(*many, (std::vector<std::string>{"/a.wav", "/b.mp3"}));
    auto cancelled = d->openFiles({});
    ASSERT_OK(cancelled);
    EXPECT_TRUE(cancelled->empty());
    EXPECT_EQ(*d->saveFile({}), "/out.wav");
    EXPECT_EQ(*d->openFile({}), "");
    auto none = d->openFile({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "dialog script: no answers left");
}

TEST(Dialogs, WithoutDisplayOrScriptTheFailureIsClear) {
    ScopedEnv script("ORVANE_DIALOG_SCRIPT", nullptr);
    ScopedEnv x("DISPLAY", nullptr);
    ScopedEnv w("WAYLAND_DISPLAY", nullptr);
    auto d = browserDialogs();
    auto r = d->openFiles({.title = "Select audio files", .defaultFilename = "", .filters = {}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no display"), std::string::npos);
}

TEST(Dialogs, ZenityFilterListsEachPattern) {
    EXPECT_EQ(zenityFilter({"Audio Files", "*.wav;*.mp3"}), "Audio Files | *.wav *.mp3");
    EXPECT_EQ(zenityFilter({"Zip", "*.zip;"}), "Zip | *.zip");
}
