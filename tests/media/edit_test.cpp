// What the edits read back from ffmpeg's log: silence at the ends, loudness, sample counts.
// The logs are ffmpeg 5.1's own lines; the edits themselves are measured in tests/service_media.

#include <gtest/gtest.h>

#include "media/edit.h"
#include "support/testing.h"

namespace orvane::media {
namespace {

// Feeds a captured log to parseSilences, then passes the result to soundBetweenSilences along with
// hand-made lists. A progress line sits between the silence lines and must not disturb the pairing
// of starts with ends.
TEST(EditLog, SilenceAtTheEndsOnly) {
    const std::string log =
        "[silencedetect @ 0x55] silence_start: 0\n"
        "[silencedetect @ 0x55] silence_end: 1.00002 | silence_duration: 1.00002\n"
        "size=N/A time=00:00:02.00 bitrate=N/A speed=30x\n"
        "[silencedetect @ 0x55] silence_start: 2.5\n"
        "[silencedetect @ 0x55] silence_end: 2.9 | silence_duration: 0.4\n"
        "[silencedetect @ 0x55] silence_start: 4.25\n";
    // The second argument is the input's length in seconds: the start at 4.25 has no matching end,
    // so it is closed with 5.0.
    auto silences = parseSilences(log, 5.0);
    ASSERT_EQ(silences.size(), 3u);
    EXPECT_DOUBLE_EQ(silences[0].end, 1.00002);
    EXPECT_DOUBLE_EQ(silences[1].start, 2.5);
    // Silence to the end of the input: ffmpeg prints no end for it when the input stops first.
    EXPECT_DOUBLE_EQ(silences[2].start, 4.25);
    EXPECT_DOUBLE_EQ(silences[2].end, 5.0);

    // An empty kept means nothing audible remains. In the first case the silences are 0 to
    // 1.00002, 2.5 to 2.9 and 4.25 to 5.0: only the outer two are cut, each leaving kSilenceMargin
    // of silence next to the sound, and the pause at 2.5 stays.
    struct Case {
        const char* name;
        std::vector<Silence> silences;
        double duration;
        std::optional<Kept> kept;
    } cases[] = {
        {"both ends, the middle kept whole", silences, 5.0, Kept{1.00002 - kSilenceMargin, 4.25 + kSilenceMargin}},
        {"no silence", {}, 3.0, Kept{0, 3.0}},
        {"only in the middle", {{1.0, 1.5}}, 3.0, Kept{0, 3.0}},
        {"the end printed as ffmpeg rounds it", {{2.0, 2.9999996}}, 3.0, Kept{0, 2.0 + kSilenceMargin}},
        {"sound in the first 20 ms: the margin stops at 0", {{0.02, 3.0}}, 3.0, Kept{0, 0.02 + kSilenceMargin}},
        {"all silence", {{0, 3.0}}, 3.0, std::nullopt},
        {"silence at both ends that meet", {{0, 1.5}, {1.5, 3.0}}, 3.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = soundBetweenSilences(c.silences, c.duration);
        // Stops the test on a mismatch, so that neither optional is dereferenced empty below.
        ASSERT_EQ(kept.has_value(), c.kept.has_value());
        if (!kept) continue;
        EXPECT_NEAR(kept->start, c.kept->start, 1e-9);
        EXPECT_NEAR(kept->end, c.kept->end, 1e-9);
    }
}

TEST(EditLog, LoudnessAndSampleCounts) {
    const std::string ebur =
        "[Parsed_ebur128_0 @ 0x56] Summary:\n\n  Integrated loudness:\n    I:         -22.4 LUFS\n"
        "    Threshold: -32.4 LUFS\n\n  Loudness range:\n    LRA:         1.0 LU\n";
    // The Threshold line is in LUFS as well; the value wanted is the one after I: under the
    // Integrated loudness heading.
    EXPECT_EQ(parseIntegratedLoudness(ebur), -22.4);
    EXPECT_EQ(parseIntegratedLoudness("I: -20 LUFS without a summary"), std::nullopt);
    EXPECT_EQ(parseIntegratedLoudness("Integrated loudness:\n    I:         -inf LUFS\n"), std::nullopt);

    EXPECT_EQ(parseSampleCount("[Parsed_astats_1 @ 0x5] Overall\n[Parsed_astats_1 @ 0x5] Number of samples: 198450\n"),
              198450);
    EXPECT_EQ(parseSampleCount("Overall\n"), std::nullopt);

    const std::string loudnorm =
        "size=N/A time=00:00:04.50\n[Parsed_loudnorm_0 @ 0x5607] \n{\n\t\"input_i\" : \"-22.55\",\n"
        "\t\"input_tp\" : \"-17.95\",\n\t\"input_lra\" : \"1.60\",\n\t\"input_thresh\" : \"-32.76\",\n"
        "\t\"output_i\" : \"-18.93\",\n\t\"normalization_type\" : \"dynamic\",\n\t\"target_offset\" : \"-1.07\"\n}\n";
    // The JSON object follows a progress line and the filter's prefix, and its numbers are quoted
    // strings, yet the fields come back as plain numbers.
    auto m = parseLoudnormMeasure(loudnorm);
    ASSERT_OK(m);
    EXPECT_EQ(m->inputI, -22.55);
    EXPECT_EQ(m->inputTP, -17.95);
    EXPECT_EQ(m->inputLRA, 1.60);
    EXPECT_EQ(m->inputThresh, -32.76);
    EXPECT_EQ(m->targetOffset, -1.07);
    // Silence measures -inf: there is no gain that brings it to the target.
    std::string silent = loudnorm;
    // The first match is input_i, and 6 is the length of the text replaced. If the sample log
    // changes, this line must follow, since replace throws when find returns npos.
    silent.replace(silent.find("-22.55"), 6, "-inf");
    EXPECT_ERROR(parseLoudnormMeasure(silent), "loudness measurement without input_i");
    EXPECT_ERROR(parseLoudnormMeasure("no JSON here"), "loudness measurement missing");
}

}  // namespace
}  // namespace orvane::media
