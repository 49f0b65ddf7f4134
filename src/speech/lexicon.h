#pragma once
// A project's pronunciation lexicon applied to the text that is spoken: what is written ("Nguyen")
// is sent as what should be heard ("Win"). Only the request text changes; what the user reads (the
// take's text, subtitles, the editor) keeps the words as written.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech {

struct LexiconEntry {
    std::string match;
    std::string say;
    bool wholeWord = true;
    bool caseSensitive = false;
};

// One pass over the text: at each place the longest entry that matches there is replaced and the
// scan goes on after it, so a replacement is never matched again and entries cannot chain.
// A whole-word entry matches only where no letter or digit touches it on either side (an edge
// of the match that is itself punctuation needs no boundary). Case-insensitive matching folds
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters. Markup ("[pause 1s]",
// "[style: soft]", "[/style]") is copied as it is. Blank matches are ignored.
std::string applyLexicon(std::string_view text, const std::vector<LexiconEntry>& entries);

// Where entries match in text, as [start, end) byte offsets, in order and without overlap, by the
// same rules: what the editor highlights.
std::vector<std::pair<std::size_t, std::size_t>> lexiconMatches(std::string_view text,
                                                                const std::vector<LexiconEntry>& entries);

}  // namespace orvane::speech
