// Word error rate between a chunk's text and its transcript, after both are normalised.

#include <gtest/gtest.h>

#include "core/text.h"
#include "speech/wer.h"

namespace orvane::speech {
namespace {

// Joins the normalised words with single spaces so that a table row can state them as one string;
// a wrong word boundary then shows up as a wrong space.
std::string words(std::string_view text, std::string_view language = {}) {
    std::vector<std::string_view> v;
    auto w = normalizeWords(text, language);
    // The views point into w, so w has to outlive the join and the loop has to bind by reference;
    // views of a copied string would dangle.
    for (const auto& s : w) v.push_back(s);
    return text::join(v, " ");
}

TEST(Wer, NormalisedWordsTable) {
    struct Case {
        std::string text, language, want;
    };
    // An empty language gets the English rules, as the 2024 row shows. Symbols can change the word
    // order, so "$5" becomes "five dollars", and "can't" becomes two words to match a transcript
    // that spells it out. Chinese has no spaces, so each character counts as a word; otherwise one
    // wrong character would make a whole sentence wrong. A Latin run inside it, such as "iPhone",
    // stays one word.
    std::vector<Case> cases = {
        {"Hello, World!", "en", "hello world"},
        {"  “Quoted” — and… spaced  ", "en", "quoted and spaced"},
        {"I don't think we'll go; it's late.", "en", "i do not think we will go it is late"},
        {"He won’t, she can't, they're here", "en", "he will not she can not they are here"},
        {"Dr. Smith met Mr. Jones", "en", "doctor smith met mister jones"},
        {"The 42nd street, 1,200 people", "en", "the forty second street one thousand two hundred people"},
        {"It cost $5 or 3.5% more", "en", "it cost five dollars or three point five percent more"},
        {"a well-known and/or R&D", "en", "a well known and or r and d"},
        {"In 2024 there were 101 of them", "", "in two thousand twenty four there were one hundred one of them"},
        {"John's book, the students' books", "en", "johns book the students books"},
        // Other languages: only case and punctuation; digits and contractions stay as written.
        {"Bonjour, l'ami! J'ai 3 chats.", "fr", "bonjour lami jai 3 chats"},
        {"Ça va? «Très» bien.", "fr", "Ça va très bien"},
        {"你好，世界。", "zh", "你 好 世 界"},
        {"我有iPhone！", "zh", "我 有 iphone"},
        {"", "en", ""},
        {"... — !!", "en", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(words(c.text, c.language), c.want);
    }
}

// Numbers are spelled without "and" or hyphens, so each part is a word of its own. Groups of three
// digits that are zero are left out: 2000001 goes from "two million" straight to "one". Only zero
// itself is spoken as "zero".
TEST(Wer, NumberWords) {
    std::vector<std::pair<unsigned long long, std::string>> cases = {
        {0, "zero"},
        {13, "thirteen"},
        {90, "ninety"},
        {105, "one hundred five"},
        {1000, "one thousand"},
        {2000001, "two million one"},
        {999999999999ull,
         "nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
         "thousand nine hundred ninety nine"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(numberWords(n), want) << n;
}

// The rate is substitutions, deletions and insertions together over the reference words, counted
// after normalising: "Don't stop at 5." has five. Insertions can take it above 1: "yes" heard as
// "no no no" is one substitution and two insertions over one word, so 3. With no reference words
// the rate is 0 if nothing was heard and 1 otherwise.
TEST(Wer, ErrorsCountedByKindTable) {
    struct Case {
        std::string name, expected, heard;
        std::size_t sub, del, ins, ref;
        double rate;
    };
    std::vector<Case> cases = {
        {"same after normalising", "Don't stop at 5.", "do not stop at five", 0, 0, 0, 5, 0},
        {"a dropped word", "the quick brown fox jumps", "the quick fox jumps", 0, 1, 0, 5, 0.2},
        {"a repeated phrase", "over the lazy dog", "over the lazy over the lazy dog", 0, 0, 3, 4, 0.75},
        {"a truncated end", "one two three four five six seven eight", "one two three four", 0, 4, 0, 8, 0.5},
        {"a word misheard", "a red hat", "a bed hat", 1, 0, 0, 3, 1.0 / 3},
        {"nothing heard", "some words here", "", 0, 3, 0, 3, 1},
        {"nothing expected, nothing heard", "", "", 0, 0, 0, 0, 0},
        {"nothing expected, words heard", "—", "hmm", 0, 0, 1, 0, 1},
        {"more errors than words", "yes", "no no no", 1, 0, 2, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the arguments matters: swapped, deletions would count as insertions and the
        // rate would be taken over the transcript's words.
        auto e = wordErrors(c.expected, c.heard, "en");
        EXPECT_EQ(e.substitutions, c.sub);
        EXPECT_EQ(e.deletions, c.del);
        EXPECT_EQ(e.insertions, c.ins);
        EXPECT_EQ(e.reference, c.ref);
        // A tolerance is used because rates such as 1/3 have no exact binary value; the counts
        // above are compared exactly.
        EXPECT_NEAR(e.rate(), c.rate, 1e-9);
    }
}

}  // namespace
}  // namespace orvane::speech
