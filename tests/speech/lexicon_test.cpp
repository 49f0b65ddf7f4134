// The pronunciation lexicon over spoken text, and the style markup that the plan takes out.

#include "speech/lexicon.h"

#include <gtest/gtest.h>

#include "speech/speech_text.h"

namespace orvane::speech {
namespace {

// Runs applyLexicon over one entry list shared by every case, so each text also shows that the
// entries it does not name leave it alone. Matching works on the original text: the longest
// written form wins at a position, and what is put in is not searched again.
TEST(Lexicon, ReplacesWhatIsWrittenWithWhatIsSaid) {
    // The first flag asks for a whole word and the second keeps case. "ph" has both off, so it
    // matches inside "elephant" and at the start of "Phone", where the capital is lost and the
    // result is "fone". The written form made only of spaces must contribute nothing, so "never"
    // appears in no expected result.
    const std::vector<LexiconEntry> entries = {
        {"Nguyen", "Win", true, false}, {"St.", "Saint", true, true},   {"New York", "Noo Yawk", true, false},
        {"York", "Yorck", true, false}, {"ph", "f", false, false},      {"Łódź", "Woodge", true, false},
        {"Ærø", "Airuh", true, false},  {"pause", "PAWS", true, false}, {"   ", "never", true, false},
    };
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    } cases[] = {
        {"whole word", "Mr Nguyen said", "Mr Win said"},
        {"not inside a word", "Nguyenville and reNguyen", "Nguyenville and reNguyen"},
        {"punctuation is a boundary", "(Nguyen's)", "(Win's)"},
        {"case folds unless the entry keeps it", "NGUYEN met nguyen", "Win met Win"},
        {"case kept", "St. Ives, ST. Ives, st. Ives", "Saint Ives, ST. Ives, st. Ives"},
        {"an edge that is punctuation needs no boundary", "St.Ives", "SaintIves"},
        {"longest match first", "New York and York", "Noo Yawk and Yorck"},
        {"overlapping entries never chain", "York", "Yorck"},
        {"inside words when asked", "Phone the elephant", "fone the elefant"},
        {"unicode letters fold", "ŁÓDŹ and łódź but Łódźka", "Woodge and Woodge but Łódźka"},
        {"unicode letters are word characters", "Ærøskøbing and ærø", "Ærøskøbing and Airuh"},
        {"markup is left intact", "A [pause 1.5s] pause [style: pause]x[/style]",
         "A [pause 1.5s] PAWS [style: pause]x[/style]"},
        {"nothing to replace", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(applyLexicon(c.text, entries), c.want);
    }
    // With no entries the text comes back unchanged.
    EXPECT_EQ(applyLexicon("Nguyen", {}), "Nguyen");
}

// A match is a start and an end offset in bytes, the end excluded, which is why substr gets the
// difference as its length. Here they are 0 to 6 and 9 to 11; "Nguyenville" gives none because its
// entry wants a whole word.
TEST(Lexicon, MatchesAreTheRangesThatWouldBeReplaced) {
    const std::vector<LexiconEntry> entries = {{"Nguyen", "Win", true, false}, {"ph", "f", false, false}};
    std::string text = "Nguyen's phone, Nguyenville";
    auto m = lexiconMatches(text, entries);
    // Must stop the test on a wrong count, since m[0] and m[1] are read next.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(text.substr(m[0].first, m[0].second - m[0].first), "Nguyen");
    EXPECT_EQ(text.substr(m[1].first, m[1].second - m[1].first), "ph");
}

// A style holds until the next style tag or the closing tag, and a pause does not end it: "Still."
// is still whispered. Styles do not nest, so closing "shouting" returns to no style rather than to
// "whispering".
TEST(StyleMarkup, PiecesCarryTheirStretchesStyle) {
    // The limit of 600 is far above the text's length, so the pieces are cut by the markup and not
    // by size.
    auto plan =
        planSpeech("Calm. [style: whispering] Quiet now. [pause 1s] Still. [style:shouting]Loud![/style] Done.", 600);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : plan.pieces)
        if (!p.isPause()) got.emplace_back(p.text, p.style);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Calm.", ""}, {"Quiet now.", "whispering"}, {"Still.", "whispering"}, {"Loud!", "shouting"}, {"Done.", ""}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(plan.styled);
    // At offset 0 the result equals the length of the tag found there: "[style: soft]" is 13
    // characters. Zero means no tag, as for "[styles: x]", whose name only begins like one.
    EXPECT_EQ(markupAt("[style: soft] x", 0), 13u);
    EXPECT_EQ(markupAt("[/style]", 0), 8u);
    EXPECT_EQ(markupAt("[styles: x]", 0), 0u);
}

}  // namespace
}  // namespace orvane::speech
