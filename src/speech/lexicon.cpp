/*
 * Finds where lexicon entries match in a text and either puts in their spoken form or reports
 * their byte ranges. Both public functions run the same scan with different callbacks, so they
 * agree on what counts as a match. The scan builds a Matcher, walks the text code point by code
 * point, steps over markup and asks the Matcher for a hit at each remaining place. The Matcher
 * keeps pointers to the caller's entries, so these must stay in place until the scan ends.
 */
#include "speech/lexicon.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "speech/speech_text.h"

namespace orvane::speech {

namespace {

// One code point of UTF-8 at i and its length; a stray byte reads as itself.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    // Needs i < s.size(). A lead byte whose continuation bytes are wrong or cut off by the end
    // falls through to the last return, so the length is at least 1 and a caller's loop always
    // advances. For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, length 2.
    auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && cont(1)) return {(char32_t(b & 0x1F) << 6) | bits(1), 2};
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) return {(char32_t(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
        return {(char32_t(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    return {b, 1};
}

// Maps one code point to one code point, so folding never changes the number of code points in a
// match.
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0x80) return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c == 0x178) return 0xFF;
    // In these ranges the capital is the even code and its small letter the next odd one: 0x100
    // becomes 0x101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    // Here the pairs start on an odd code instead: 0x139 becomes 0x13A, while 0x13A stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Letters and digits of any script count as word characters; ASCII punctuation, white space and
// the punctuation blocks of Latin-1 and General Punctuation do not.
bool isWordChar(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A stray continuation byte decodes to this range too, so it ends a word.
    if (c >= 0x80 && c <= 0xBF) return false;
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x206F) return false;
    if (c >= 0x3000 && c <= 0x303F) return false;
    if (c >= 0xFF00 && c <= 0xFF0F) return false;
    // Whatever was not ruled out above counts, ideographs and emoji included.
    return true;
}

// One usable entry, decoded once so that the scan compares code points and not bytes.
struct Prepared {
    std::vector<char32_t> cps;  // folded when case-insensitive
    const LexiconEntry* entry;
    bool wordStart, wordEnd;  // whether the match's edges are word characters
};

std::vector<char32_t> codePoints(std::string_view s, bool folded) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decodeAt(s, i);
        out.push_back(folded ? fold(c) : c);
        i += n;
    }
    return out;
}

class Matcher {
public:
    explicit Matcher(const std::vector<LexiconEntry>& entries) {
        for (const auto& e : entries) {
            // A match without any character would leave cps empty, and front() and back() below
            // need at least one element.
            if (e.match.empty() || std::ranges::all_of(e.match, [](char c) { return c == ' ' || c == '\t'; })) continue;
            auto cps = codePoints(e.match, !e.caseSensitive);
            // cps is copied, not moved, because the later initialisers in the same braces still
            // read it.
            prepared_.push_back({cps, &e, isWordChar(cps.front()), isWordChar(cps.back())});
        }
        // Longest first, then in the order given.
        std::ranges::stable_sort(prepared_,
                                 [](const Prepared& a, const Prepared& b) { return a.cps.size() > b.cps.size(); });
        // Only the entries that can start with the character at hand are tried there.
        for (const auto& p : prepared_) byFirst_[fold(p.cps.front())].push_back(&p);
    }

    bool empty() const { return prepared_.empty(); }

    // The entry matching at byte i and the byte length of the match.
    std::optional<std::pair<const LexiconEntry*, std::size_t>> at(std::string_view text, std::size_t i,
                                                                  std::optional<char32_t> before) const {
        // The buckets are keyed by the folded character for case-sensitive entries too; the exact
        // comparison below then decides.
        auto bucket = byFirst_.find(fold(decodeAt(text, i).first));
        if (bucket == byFirst_.end()) return std::nullopt;
        // The bucket keeps the sorted order, so the first entry that passes every test is the
        // longest one.
        for (const auto* pp : bucket->second) {
            const auto& p = *pp;
            std::size_t j = i;
            bool ok = true;
            for (char32_t want : p.cps) {
                if (j >= text.size()) {
                    ok = false;
                    break;
                }
                auto [c, n] = decodeAt(text, j);
                // The wanted character was already folded for a case-insensitive entry, so only
                // the text's side is folded here.
                if ((p.entry->caseSensitive ? c : fold(c)) != want) {
                    ok = false;
                    break;
                }
                j += n;
            }
            if (!ok) continue;
            // No character before, or the end of the text after, counts as a boundary. "cat" fails
            // in "concat" because the character before it is 'n'.
            if (p.entry->wholeWord) {
                if (p.wordStart && before && isWordChar(*before)) continue;
                if (p.wordEnd && j < text.size() && isWordChar(decodeAt(text, j).first)) continue;
            }
            return std::pair{p.entry, j - i};
        }
        return std::nullopt;
    }

private:
    std::vector<Prepared> prepared_;
    // Points into prepared_, so it may be filled only once that vector is sorted and no longer
    // grows.
    std::unordered_map<char32_t, std::vector<const Prepared*>> byFirst_;
};

// Calls found(start, length, entry) for each match and copy(start, length) for the text between.
template <class Found, class Copy>
void scan(std::string_view text, const std::vector<LexiconEntry>& entries, Found found, Copy copy) {
    Matcher m(entries);
    if (m.empty()) {
        copy(0, text.size());
        return;
    }
    std::optional<char32_t> before;
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size();) {
        // plain stays where it is, so the markup is copied along with the text around it.
        if (auto markup = markupAt(text, i)) {
            i += markup;
            // A bracket is no word character, so a whole-word entry can match directly after
            // markup.
            before = U']';
            continue;
        }
        if (auto hit = m.at(text, i, before)) {
            copy(plain, i - plain);
            found(i, hit->second, *hit->first);
            // Steps back from the match's last byte to the lead byte of its last character, which
            // is the neighbour a match starting right after it must see.
            auto last = i + hit->second - 1;
            while (last > i && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
            before = decodeAt(text, last).first;
            // A prepared entry has at least one code point, so this always moves on.
            i += hit->second;
            plain = i;
            continue;
        }
        auto [c, n] = decodeAt(text, i);
        before = c;
        i += n;
    }
    copy(plain, text.size() - plain);
}

}  // namespace

std::string applyLexicon(std::string_view text, const std::vector<LexiconEntry>& entries) {
    std::string out;
    // Only a first estimate: replacements can make the result longer than the text.
    out.reserve(text.size());
    scan(
        text, entries, [&](std::size_t, std::size_t, const LexiconEntry& e) { out += e.say; },
        [&](std::size_t start, std::size_t n) { out.append(text.substr(start, n)); });
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> lexiconMatches(std::string_view text,
                                                                const std::vector<LexiconEntry>& entries) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Offsets refer to the text as given, so the copied stretches are of no interest here.
    scan(
        text, entries,
        [&](std::size_t start, std::size_t n, const LexiconEntry&) { out.emplace_back(start, start + n); },
        [](std::size_t, std::size_t) {});
    return out;
}

}  // namespace orvane::speech
