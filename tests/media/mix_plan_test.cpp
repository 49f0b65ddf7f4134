#include <gtest/gtest.h>

#include <map>
#include <set>

#include "media/mix.h"

namespace orvane::media {
namespace {

// Whatever the clip count and group size: no run opens more than the group, every clip is read
// once, every partial mix is written once and read once by a later run, and the last run is the
// only one without an output.
TEST(MixPlan, EveryRunIsBoundedAndEveryPartIsMixedOnce) {
    struct Case {
        std::size_t clips, group, runs;
    } cases[] = {{1, 64, 1}, {64, 64, 1}, {65, 64, 3}, {10000, 64, 161}, {10, 2, 11}, {7, 3, 4}};
    for (const auto& c : cases) {
        std::vector<MixClip> clips;
        for (std::size_t i = 0; i < c.clips; ++i)
            clips.push_back({"clip" + std::to_string(i), 0.5, static_cast<long long>((c.clips - i) * 100)});
        auto steps = planMix(clips, "loudnorm", {24000, 1}, "/s", c.group);
        ASSERT_EQ(steps.size(), c.runs) << c.clips << "/" << c.group;
        std::map<std::string, int> reads;
        std::set<std::string> written;
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const auto& s = steps[k];
            EXPECT_LE(s.inputs.size(), c.group);
            EXPECT_EQ(s.output.empty(), k + 1 == steps.size());
            for (const auto& in : s.inputs) {
                ++reads[in];
                if (in.starts_with("/s/")) {
                    EXPECT_TRUE(written.contains(in)) << in << " read before it is written";
                }
            }
            if (!s.output.empty()) written.insert(s.output);
            // Only the last run normalises, once.
            EXPECT_EQ(s.graph.find("loudnorm") != std::string::npos, s.output.empty()) << s.graph;
        }
        for (const auto& [name, n] : reads) EXPECT_EQ(n, 1) << name;
        EXPECT_EQ(reads.size(), c.clips + written.size());
    }
}

// A partial mix starts where its earliest clip starts, and is placed there again.
TEST(MixPlan, PartialMixesKeepTheirPlaceOnTheTimeline) {
    std::vector<MixClip> clips = {{"a", 1, 5000}, {"b", 1, 0}, {"c", 1, 2500}, {"d", 1, 7000}};
    auto steps = planMix(clips, "", {16000, 2}, "/s", 2);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].inputs, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(steps[0].offsetMs, 0);
    EXPECT_NE(steps[0].graph.find("adelay=2500|2500[a1]"), std::string::npos) << steps[0].graph;
    EXPECT_NE(steps[0].graph.find("sample_rates=16000:channel_layouts=stereo"), std::string::npos);
    EXPECT_EQ(steps[1].inputs, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(steps[1].offsetMs, 5000);
    EXPECT_NE(steps[1].graph.find("adelay=2000|2000[a1]"), std::string::npos) << steps[1].graph;
    EXPECT_EQ(steps[2].graph,
              "[0:a]adelay=0|0[a0];[1:a]adelay=5000|5000[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[out]");
    EXPECT_EQ(stepArgs(steps[2], "/g"),
              (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-i", steps[0].output, "-i",
                                        steps[1].output, "-filter_complex_script", "/g", "-map", "[out]"}));
}

}  // namespace
}  // namespace orvane::media
