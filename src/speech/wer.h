#pragma once
// How far a transcript is from the text that was meant to be spoken: word error rate over both
// texts normalised the same way, so that "Dr. Smith paid $5" and "doctor smith paid five
// dollars" do not count as differences a listener would never hear. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech {

// The words of text as they are compared: lower case (ASCII letters; others stay as written),
// punctuation dropped, hyphenated words split, common English contractions written out ("don't"
// -> "do not"), and, for English (language "en", "english", empty or "auto"), numbers, amounts
// and ordinals written as words ("42" -> "forty two", "3.5" -> "three point five", "1st" ->
// "first", "$5" -> "five dollars", "10%" -> "ten percent").
std::vector<std::string> normalizeWords(std::string_view text, std::string_view language = {});

struct WordErrors {
    std::size_t substitutions = 0, deletions = 0, insertions = 0;
    std::size_t reference = 0;  // words of the expected text
    std::size_t errors() const { return substitutions + deletions + insertions; }
    // errors / reference words; with no expected words, 0 when nothing was heard either, else 1.
    double rate() const;
};

// The fewest substitutions, deletions and insertions that turn the expected words into the heard
// ones (Levenshtein over words).
WordErrors wordErrors(const std::vector<std::string>& expected, const std::vector<std::string>& heard);
WordErrors wordErrors(std::string_view expected, std::string_view heard, std::string_view language = {});

// A number as English words: 42 -> "forty two"; up to the trillions.
std::string numberWords(unsigned long long n);

}  // namespace orvane::speech
