// The pure rules of a text before it is spoken: the splitter, the pause markup, the limits and
// the atempo chain.

#include <gtest/gtest.h>

#include <cmath>

#include "speech/speech_text.h"
#include "support/testing.h"

namespace orvane::speech {
namespace {

using Chunks = std::vector<std::string>;

// The splitter and pause cases that the front-end's tests read too: the view's chunk count must
// match the job's.
const nlohmann::json& sharedCases(const char* table) {
    // Parsed once, on first use, and kept until the program ends, so the references handed out
    // stay valid. A table name absent from the file throws from at().
    static const nlohmann::json cases =
        nlohmann::json::parse(testing::readFile(ORVANE_TEST_FIXTURES "/speech_text_cases.json"));
    return cases.at(table);
}

TEST(SplitText, SentencesThenClausesThenWords) {
    const auto& cases = sharedCases("split");
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        EXPECT_EQ(splitText(c.at("text").get<std::string>(), c.at("max").get<std::size_t>()),
                  c.at("chunks").get<Chunks>());
    }
}

// Over a long generated text: no chunk above the limit, nothing lost or reordered.
TEST(SplitText, ChunksCoverTheTextWithinTheLimit) {
    // Every seventh sentence gets a comma clause and every fifth ends in a line break, so the text
    // mixes sentence ends, clause marks and kinds of whitespace. The longest sentence is 76
    // characters, which fits even the smallest limit below.
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += fmt::format("Sentence number {} says something", i);
        text += i % 7 == 0 ? ", and then a clause with more words in it" : "";
        text += i % 5 == 0 ? "!\n" : ". ";
    }
    for (std::size_t max : {100u, 237u, 600u, 5000u}) {
        SCOPED_TRACE(max);
        auto chunks = splitText(text, max);
        std::string joined;
        for (const auto& c : chunks) {
            EXPECT_LE(countChars(c), max);
            EXPECT_FALSE(c.empty());
            joined += (joined.empty() ? "" : " ") + c;
        }
        // The expected text has each run of whitespace reduced to one space and none at either
        // end, because the splitter drops the whitespace where it cuts. The cast to unsigned char
        // is needed, as std::isspace is undefined for negative values.
        std::string normal;
        for (char ch : text) {
            if (std::isspace(static_cast<unsigned char>(ch))) {
                if (!normal.empty() && normal.back() != ' ') normal += ' ';
            } else {
                normal += ch;
            }
        }
        while (!normal.empty() && normal.back() == ' ') normal.pop_back();
        // The chunks were joined with single spaces, so a lost or moved word shows here, and so
        // does a cut inside a word, which would add a space.
        EXPECT_EQ(joined, normal);
    }
}

TEST(PlanSpeech, PauseMarkup) {
    const auto& cases = sharedCases("plan");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        auto plan = planSpeech(c.at("text").get<std::string>(), c.at("max").get<std::size_t>());
        // Rebuilds the plan in the fixture's shape: a pause becomes an object with its length, and
        // speech becomes a bare string.
        nlohmann::json got = nlohmann::json::array();
        for (const auto& p : plan.pieces)
            got.push_back(p.isPause() ? nlohmann::json{{"pause", p.pause}} : nlohmann::json(p.text));
        EXPECT_EQ(got, c.at("pieces"));
        // Only the number of warnings is compared, so their wording can change without touching
        // the fixture.
        EXPECT_EQ(plan.warnings.size(), c.at("warnings").get<std::size_t>());
        EXPECT_EQ(plan.single(), c.at("single").get<bool>());
    }
}

TEST(PlanSpeech, PauseEndsAChunkAndCharactersAreCounted) {
    // The two sentences are 8 and 11 characters, 20 with the space between them, so a limit of 12
    // forces them apart.
    auto plan = planSpeech("One two. Three four. [pause 1s] Five.", 12);
    ASSERT_EQ(plan.pieces.size(), 4u);
    EXPECT_EQ(plan.pieces[0].text, "One two.");
    EXPECT_EQ(plan.pieces[1].text, "Three four.");
    EXPECT_TRUE(plan.pieces[2].isPause());
    EXPECT_EQ(plan.pieces[3].text, "Five.");
    // Pauses are pieces but not speech: four pieces hold three chunks. The character count is 24,
    // the sum of the chunk texts, without the markup or the spaces dropped between chunks.
    EXPECT_EQ(plan.speechChunks, 3u);
    EXPECT_EQ(plan.speechChars, 8u + 11u + 5u);
}

TEST(SpeechLimits, TextSpeedAndChunkSize) {
    // The limit itself is allowed; one character more is refused.
    EXPECT_OK(checkSpeechText(std::string(kMaxSpeechChars, 'a')));
    EXPECT_ERROR(checkSpeechText(std::string(kMaxSpeechChars + 1, 'a')),
                 "text too long: 100001 characters (at most 100000)");
    // Characters, not bytes: 100000 two-byte letters fit.
    std::string wide;
    for (std::size_t i = 0; i < kMaxSpeechChars; ++i) wide += "\u00e9";
    EXPECT_OK(checkSpeechText(wide));

    struct SpeedCase {
        nlohmann::json settings;
        double want;  // < 0: refused
    };
    // A missing speed, a null one and settings that are not an object all mean normal speed. A
    // number written as a string is refused, not converted, and both ends of the range from 0.5 to
    // 2 are accepted.
    std::vector<SpeedCase> speeds = {
        {nlohmann::json::object(), 1}, {{{"speed", 1.5}}, 1.5},   {{{"speed", 0.5}}, 0.5},
        {{{"speed", 2}}, 2},           {{{"speed", 0.49}}, -1},   {{{"speed", 2.01}}, -1},
        {{{"speed", "1.5"}}, -1},      {{{"speed", nullptr}}, 1}, {nlohmann::json::array(), 1},
    };
    for (const auto& c : speeds) {
        SCOPED_TRACE(c.settings.dump());
        auto r = speedSetting(c.settings);
        if (c.want < 0) {
            EXPECT_ERROR(r, "speed must be between 0.5 and 2");
        } else {
            ASSERT_OK(r);
            EXPECT_EQ(*r, c.want);
        }
    }
    // The text is acceptable here, so the error shows that the request check looks at the settings
    // as well.
    EXPECT_ERROR(checkSpeechRequest("hi", {{"speed", 3}}), "speed must be between 0.5 and 2");

    // The whole string must be plain digits: "6e2" and "600 " are refused although a lenient
    // number reader would take 600 or 6 from them. As in the speed table, -1 marks a refusal.
    for (auto [value, want] : std::vector<std::pair<std::string, int>>{{"100", 100},
                                                                       {"600", 600},
                                                                       {"5000", 5000},
                                                                       {"99", -1},
                                                                       {"5001", -1},
                                                                       {"", -1},
                                                                       {"6e2", -1},
                                                                       {"600 ", -1}}) {
        SCOPED_TRACE(value);
        auto r = parseChunkChars(value);
        if (want < 0)
            EXPECT_ERROR(r, "tts_chunk_chars must be a whole number from 100 to 5000");
        else
            EXPECT_EQ(r.value_or(-1), want);
    }
}

// The chain keeps each stage between 0.5 and 2, and the stages multiply to the speed asked for: 3
// is 2 × 1.5 and 0.3 is 0.5 × 0.6. Speed 1 needs no filter, so the chain is empty, and 4 ends
// after two stages with no idle stage of 1 behind them.
TEST(Atempo, ChainedBeyondOneStage) {
    std::vector<std::pair<double, std::string>> cases = {
        {1.0, ""},
        {1.5, "atempo=1.5"},
        {0.5, "atempo=0.5"},
        {2.0, "atempo=2"},
        {0.75, "atempo=0.75"},
        {3.0, "atempo=2,atempo=1.5"},
        {4.0, "atempo=2,atempo=2"},
        {0.3, "atempo=0.5,atempo=0.6"},
        {0.25, "atempo=0.5,atempo=0.5"},
    };
    for (auto [speed, want] : cases) EXPECT_EQ(atempoChain(speed), want) << speed;
}

}  // namespace
}  // namespace orvane::speech
