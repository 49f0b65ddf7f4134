// The verdict on a generated chunk: words against the text, and the audio's own signs.

#include <gtest/gtest.h>

#include "speech/quality.h"
#include "support/testing.h"

namespace orvane::speech {
namespace {

// 58 characters, 9 words of English: at 0.065 s a character, about 3.8 s of speech.
const std::string kText = "The old lighthouse keeper counted the ships every evening.";

// Each row gives judgeChunk a transcript and audio signs for the same text and compares the whole
// fault list, so the order of the faults counts too: words, silence, clipping, then pace. Only one
// pace fault is reported at a time, so 25 s of audio is "rambling" without "too_slow" beside it.
TEST(Quality, VerdictTable) {
    struct Case {
        std::string name, heard;
        AudioSigns audio;
        std::string language;
        double speed;
        std::vector<std::string> faults;
    };
    // Lower case and no full stop, unlike kText, so the clean rows pass only because both sides
    // are normalised before they are compared.
    const std::string heard = "the old lighthouse keeper counted the ships every evening";
    // The audio signs are the length in seconds, two silence figures and the count of clipped
    // samples. The word limit lies between one error in nine (0.11, passes) and two in nine (0.22,
    // a fault). Speed divides the expected length: about 3.8 s becomes 1.9 s at speed 2, so 1.9 s
    // is clean there and 7 s is too slow.
    std::vector<Case> cases = {
        {"clean", heard, {3.9, 0.2, 0.3, 0}, "en", 1, {}},
        {"a dropped word is under the limit",
         "the old lighthouse keeper counted ships every evening",
         {3.8, 0.2, 0.3, 0},
         "en",
         1,
         {}},
        {"two dropped words pass the limit",
         "the old keeper counted ships every evening",
         {3.5, 0.2, 0.3, 0},
         "en",
         1,
         {"words"}},
        {"stopped early: words and pace", "the old lighthouse", {1.0, 0.1, 0.1, 0}, "en", 1, {"words", "too_fast"}},
        {"a long silence inside", heard, {6.5, 2.6, 2.8, 0}, "en", 1, {"silence"}},
        {"silence up to the limit passes", heard, {5.9, 2.0, 2.0, 0}, "en", 1, {}},
        {"slow", heard, {11.0, 0.2, 0.3, 0}, "en", 1, {"too_slow"}},
        {"rambling", heard, {25.0, 0.5, 0.6, 0}, "en", 1, {"rambling"}},
        {"clipped", heard, {3.9, 0.2, 0.3, 5000}, "en", 1, {"clipping"}},
        {"a few clipped samples pass", heard, {3.9, 0.2, 0.3, 10}, "en", 1, {}},
        {"double speed halves the band", heard, {1.9, 0.1, 0.1, 0}, "en", 2, {}},
        {"slow at double speed", heard, {7.0, 0.1, 0.1, 0}, "en", 2, {"too_slow"}},
        {"everything", "nothing like it", {30, 3, 4, 900}, "en", 1, {"words", "silence", "clipping", "rambling"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = judgeChunk(kText, c.heard, c.audio, c.language, c.speed);
        EXPECT_EQ(v.faults, c.faults);
        // A verdict passes exactly when its fault list is empty.
        EXPECT_EQ(v.passed(), c.faults.empty());
    }
}

TEST(Quality, ShortTextsAndOtherScriptsAreNotJudgedByEnglishPace) {
    // One word may be drawn out: no pace fault below a couple of dozen characters.
    EXPECT_TRUE(judgeChunk("Yes.", "yes", {1.5, 0.3, 0.4, 0}, "en", 1).passed());
    // Thirty Chinese characters take far longer per character than English letters.
    std::string zh = "今天天气很好我们一起去公园散步吧然后再去吃饭看电影回家休息";
    // The same text and audio are judged twice and only the language differs. At the English 0.065
    // s a character this text would take about 2 s, so 7.5 s is too slow as "en" but normal as
    // "zh".
    EXPECT_TRUE(judgeChunk(zh, zh, {7.5, 0.2, 0.3, 0}, "zh", 1).passed());
    EXPECT_EQ(judgeChunk(zh, zh, {7.5, 0.2, 0.3, 0}, "en", 1).faults, std::vector<std::string>{"too_slow"});
}

// Attempts are ranked by word errors first and by audio faults only on a tie. a and b each miss
// one word, c misses six, and b alone is clipped.
TEST(Quality, BestAttemptAndSummary) {
    AudioSigns clean{3.9, 0.2, 0.3, 0}, clipped{3.9, 0.2, 0.3, 5000};
    auto a = judgeChunk(kText, "the old lighthouse keeper counted ships every evening", clean, "en", 1);
    auto b = judgeChunk(kText, "the old lighthouse keeper counted ships every evening", clipped, "en", 1);
    auto c = judgeChunk(kText, "the old keeper", clean, "en", 1);
    EXPECT_TRUE(betterAttempt(a, b));  // same words, fewer audio faults
    EXPECT_FALSE(betterAttempt(b, a));
    EXPECT_TRUE(betterAttempt(b, c));  // fewer word errors wins over clean audio
    // The comparison is strict: an equal attempt is not better.
    EXPECT_FALSE(betterAttempt(a, a));
    // The rate is errors over the words of the text: 1/9 rounds to 0.11 and 6/9 to 0.67. One error
    // takes the singular, and none gets a sentence of its own without a rate.
    EXPECT_EQ(a.summary(), "1 word of 9 differs (WER 0.11)");
    EXPECT_EQ(c.summary(), "6 words of 9 differ (WER 0.67)");
    EXPECT_EQ(judgeChunk(kText, kText, clean, "en", 1).summary(), "all 9 words heard");
}

TEST(Quality, SettingsParsed) {
    EXPECT_EQ(*parseQualityMode("retry"), QualityMode::retry);
    EXPECT_EQ(*parseQualityMode("off"), QualityMode::off);
    EXPECT_ERROR(parseQualityMode("sometimes"), "qc_mode must be off, flag or retry");
    // The limit is a fraction from 0 to 1 with 1 included; 0.25 and 1 are exact in binary, so
    // comparing doubles for equality is sound here.
    EXPECT_EQ(*parseQualityMaxWer("0.25"), 0.25);
    EXPECT_EQ(*parseQualityMaxWer("1"), 1.0);
    for (const char* bad : {"-0.1", "1.5", "abc", ""}) EXPECT_ERROR(parseQualityMaxWer(bad), "qc_max_wer") << bad;
    // Retries are whole numbers from 0 to 5, both ends allowed; "1.5" is refused rather than cut
    // to 1.
    EXPECT_EQ(*parseQualityRetries("5"), 5);
    EXPECT_EQ(*parseQualityRetries("0"), 0);
    for (const char* bad : {"6", "-1", "1.5", "two"}) EXPECT_ERROR(parseQualityRetries(bad), "qc_retries") << bad;
}

}  // namespace
}  // namespace orvane::speech
