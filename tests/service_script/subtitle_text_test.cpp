// Subtitles show what is said: WebVTT cue text escaped so that a reader does not take it for
// tags, and pause markup left out wherever the speech parser takes it for a pause.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "osexec/osexec.h"
#include "service/script_service.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

const std::vector<repository::SubtitleClip> kClips = {
    {0, 2.5, "Tom & Jerry <laugh> [pause 1s] then run -->", "Ann"},
    // Only a pause: nothing to read, so no cue.
    {3, 1, "[pause 2s]", "Ben"},
    // A pause out of range is spoken as written, so it is shown too.
    {4, 1.5, "Wait [ pause 0.5 s ]. Then [pause 20s] go", "Ben"},
    {6, 1, "Keep  its\nspacing [PAUSE]", "Ann"},
};

TEST(SubtitleText, EscapedForWebVTTWithoutPauses) {
    EXPECT_EQ(subtitleText(kClips, "vtt", true),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:02.500\nAnn: Tom &amp; Jerry &lt;laugh&gt; then run --&gt;\n\n"
              "00:00:04.000 --> 00:00:05.500\nBen: Wait. Then [pause 20s] go\n\n"
              "00:00:06.000 --> 00:00:07.000\nAnn: Keep  its spacing [PAUSE]\n\n");
    EXPECT_EQ(subtitleText(kClips, "srt", true),
              "1\n00:00:00,000 --> 00:00:02,500\nAnn: Tom & Jerry <laugh> then run ->\n\n"
              "2\n00:00:04,000 --> 00:00:05,500\nBen: Wait. Then [pause 20s] go\n\n"
              "3\n00:00:06,000 --> 00:00:07,000\nAnn: Keep  its spacing [PAUSE]\n\n");
    std::vector<repository::SubtitleClip> named = {{0, 1, "Hi", "<Ann & Co>"}};
    EXPECT_EQ(subtitleText(named, "vtt", true),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n&lt;Ann &amp; Co&gt;: Hi\n\n");
}

// ffmpeg's WebVTT reader, as a player reads the file: the words come back as written.
TEST(SubtitleText, AWebVTTReaderGetsTheWordsBack) {
    testing::TempDir dir;
    std::string vtt = dir.file("lines.vtt");
    testing::writeFile(vtt, subtitleText(kClips, "vtt", false));
    osexec::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-nostdin", "-v", "error", "-i", vtt, "-f", "srt", "-"};
    cmd.out = osexec::Stdio::pipe;
    cmd.err = osexec::Stdio::pipe;
    auto read = osexec::run(Context::background(), cmd);
    ASSERT_OK(read);
    ASSERT_TRUE(read->status.success()) << read->err;
    EXPECT_EQ(read->out,
              "1\n00:00:00,000 --> 00:00:02,500\nTom & Jerry <laugh> then run -->\n\n"
              "2\n00:00:04,000 --> 00:00:05,500\nWait. Then [pause 20s] go\n\n"
              "3\n00:00:06,000 --> 00:00:07,000\nKeep  its spacing [PAUSE]\n\n");
}

}  // namespace
}  // namespace orvane::service
