/*
 * Turns two texts into lists of comparable words and counts the fewest word edits between them.
 * normalizeWords folds typographic marks, lower-cases, cuts at blanks and trims each token. For
 * English a token is first tried whole as a number; what is left is split at inner marks, with
 * contractions and digit runs spelled out. wordErrors then fills an edit table over both lists,
 * and rate() divides the errors by the expected words. Calls share nothing but constant tables.
 */
#include "speech/wer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace orvane::speech {

namespace {

constexpr std::array<const char*, 20> kOnes = {
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isEnglish(std::string_view language) {
    std::string l = text::lower(language);
    return l.empty() || l == "en" || l == "english" || l == "auto" || l.starts_with("en-") || l.starts_with("en_");
}

void appendWords(std::vector<std::string>& out, std::string_view words) {
    std::size_t i = 0;
    while (i < words.size()) {
        auto j = words.find(' ', i);
        if (j == std::string_view::npos) j = words.size();
        if (j > i) out.emplace_back(words.substr(i, j - i));
        i = j + 1;
    }
}

// Needs n under 1000. 342 gives "three hundred", then 42 goes on as "forty" and "two"; 300 returns
// before a "zero" could be added, so only n = 0 itself yields "zero".
std::string below1000(unsigned n) {
    std::string s;
    if (n >= 100) {
        s = std::string(kOnes[n / 100]) + " hundred";
        n %= 100;
        if (n == 0) return s;
        s += ' ';
    }
    if (n < 20) return s + kOnes[n];
    s += kTens[n / 10];
    if (n % 10) s += std::string(" ") + kOnes[n % 10];
    return s;
}

// "twenty one" -> "twenty first": the last word becomes its ordinal.
std::string ordinal(std::string words) {
    static const std::pair<const char*, const char*> kIrregular[] = {
        {"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
        {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    // The head keeps its blank: "forty two" splits into "forty " and "two" and becomes "forty
    // second". Without a blank the whole text is the last word.
    auto at = words.rfind(' ');
    std::string head = at == std::string::npos ? "" : words.substr(0, at + 1);
    std::string last = at == std::string::npos ? words : words.substr(at + 1);
    for (auto [w, o] : kIrregular)
        if (last == w) return head + o;
    if (last.ends_with('y')) return head + last.substr(0, last.size() - 1) + "ieth";
    return head + last + "th";
}

// A token that is a number in one of the written forms ("1,200", "3.5", "$5", "10%", "2nd"), as
// words; empty when it is not one.
std::string numberToken(std::string_view t) {
    bool dollars = false, percent = false;
    if (t.starts_with('$')) dollars = true, t.remove_prefix(1);
    if (t.ends_with('%')) percent = true, t.remove_suffix(1);
    if (t.empty() || !isDigit(t.front())) return {};
    std::string digits;
    std::size_t i = 0;
    for (; i < t.size(); ++i) {
        if (isDigit(t[i])) {
            digits += t[i];
        } else if (t[i] == ',' && i + 1 < t.size() && isDigit(t[i + 1])) {
            continue;
        } else {
            break;
        }
    }
    // At most 15 digits stay far inside 64 bits, so std::stoull cannot throw on overflow here. A
    // longer run is reported as no number.
    if (digits.size() > 15) return {};
    std::string words = numberWords(std::stoull(digits));
    std::string_view rest = t.substr(i);
    // Decimals are read digit by digit, so "3.25" is "three point two five". Starting k at 1 steps
    // over the point.
    if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
        words += " point";
        std::size_t k = 1;
        for (; k < rest.size() && isDigit(rest[k]); ++k) words += std::string(" ") + kOnes[std::size_t(rest[k] - '0')];
        rest.remove_prefix(k);
    }
    if (rest == "st" || rest == "nd" || rest == "rd" || rest == "th") {
        if (dollars || percent) return {};
        return ordinal(words);
    }
    // Anything left over means the token is not one plain number: "1.2.3" stops at ".3" and
    // "10:30" at ":30". The empty result sends them back to normalizeWords, which splits them at
    // their marks.
    if (!rest.empty()) return {};
    if (percent) words += " percent";
    // Only a bare 1 is singular: "$1" is "one dollar", while "$1.50" is "one point five zero
    // dollars".
    if (dollars) words += digits == "1" && words.find("point") == std::string::npos ? " dollar" : " dollars";
    return words;
}

// A word with its apostrophes as written (after lower-casing), spelled out.
std::string expandContraction(const std::string& w) {
    static const std::pair<const char*, const char*> kWhole[] = {
        {"won't", "will not"}, {"can't", "can not"},    {"cannot", "can not"},   {"shan't", "shall not"},
        {"ain't", "is not"},   {"let's", "let us"},     {"it's", "it is"},       {"that's", "that is"},
        {"what's", "what is"}, {"there's", "there is"}, {"here's", "here is"},   {"he's", "he is"},
        {"she's", "she is"},   {"who's", "who is"},     {"where's", "where is"}, {"how's", "how is"},
        {"i'm", "i am"},       {"mr", "mister"},        {"mrs", "missus"},       {"dr", "doctor"},
        {"ok", "okay"}};
    // Whole words go first because the suffix rules would cut them wrongly: "won't" ends in "n't"
    // and would become "wo not".
    for (auto [from, to] : kWhole)
        if (w == from) return to;
    static const std::pair<const char*, const char*> kSuffix[] = {
        {"n't", " not"}, {"'re", " are"}, {"'ve", " have"}, {"'ll", " will"}, {"'d", " would"}};
    // A stem must remain before the suffix. There is no rule for a general "'s", so "john's"
    // passes through and later just loses its apostrophe.
    for (auto [suffix, to] : kSuffix)
        if (w.size() > std::string_view(suffix).size() && w.ends_with(suffix))
            return w.substr(0, w.size() - std::string_view(suffix).size()) + to;
    return w;
}

// Fullwidth punctuation (U+FF01-FF0F, FF1A-FF20, FF3B-FF40, FF5B-FF65) by its last two bytes.
bool isFullwidthMark(char b1, char b2) {
    auto x = static_cast<unsigned char>(b1), y = static_cast<unsigned char>(b2);
    // The gaps between these ranges are the fullwidth digits and letters, which must survive as
    // text: U+FF11 ends in BC 91 and is not matched.
    if (x == 0xBC) return (y >= 0x81 && y <= 0x8F) || (y >= 0x9A && y <= 0xA0) || y >= 0xBB;
    if (x == 0xBD) return y == 0x80 || (y >= 0x9B && y <= 0xA5);
    return false;
}

// Chinese and Japanese are written without blanks between words: each character is compared.
bool comparesCharacters(std::string_view language) {
    std::string l = text::lower(language);
    return l == "zh" || l == "ja" || l == "yue" || l == "chinese" || l == "japanese" || l == "cantonese" ||
           l.starts_with("zh-");
}

// The text with typographic quotes folded to ASCII and other punctuation of the General
// Punctuation block (dashes, ellipsis, quotes) and the Latin-1 guillemets and marks made blanks.
std::string foldPunctuation(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            auto d = static_cast<unsigned char>(s[i + 2]);
            // U+2018 and U+2019 become the plain apostrophe so that contractions typed with them
            // still match the tables; the rest of the block becomes a blank and so separates
            // words.
            out += (d == 0x98 || d == 0x99) ? '\'' : ' ';
            i += 2;
        } else if (c == 0xC2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d == 0xAB || d == 0xBB || d == 0xBF || d == 0xA1 || d == 0xA0) {
                out += ' ';
                ++i;
            } else {
                // Only the lead byte is copied here; the next pass copies the second one, so other
                // characters of this range come through whole.
                out += s[i];
            }
        } else if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            out += ' ';  // CJK symbols and punctuation: the ideographic comma, full stop, brackets
            i += 2;
        } else if (c == 0xEF && i + 2 < s.size() && isFullwidthMark(s[i + 1], s[i + 2])) {
            out += ' ';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string numberWords(unsigned long long n) {
    // Splits off the scales from the largest down and calls itself for each multiplier: 1200 is
    // numberWords(1) plus "thousand", then "two hundred" from the remainder 200. Past 999 trillion
    // the multiplier has scales of its own, giving "one thousand trillion" for 10 to the 15th.
    if (n < 1000) return below1000(unsigned(n));
    static const std::pair<unsigned long long, const char*> kScales[] = {
        {1000000000000ull, "trillion"}, {1000000000ull, "billion"}, {1000000ull, "million"}, {1000ull, "thousand"}};
    std::string s;
    for (auto [scale, name] : kScales) {
        if (n >= scale) {
            if (!s.empty()) s += ' ';
            s += numberWords(n / scale) + " " + name;
            n %= scale;
        }
    }
    if (n) s += " " + below1000(unsigned(n));
    return s;
}

std::vector<std::string> normalizeWords(std::string_view input, std::string_view language) {
    const bool english = isEnglish(language), characters = comparesCharacters(language);
    // Folding runs before tokens are cut because the blanks it puts in are token boundaries.
    const std::string folded = text::lower(foldPunctuation(input));
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && text::isSpace(folded[i])) ++i;
        std::size_t j = i;
        while (j < folded.size() && !text::isSpace(folded[j])) ++j;
        std::string_view raw(folded.data() + i, j - i);
        i = j;
        // Punctuation around a token goes; "$" before and "%" after are part of an amount.
        auto keepFront = [](char c) { return isAlnum(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; };
        auto keepBack = [](char c) { return isAlnum(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80; };
        while (!raw.empty() && !keepFront(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && !keepBack(raw.back())) raw.remove_suffix(1);
        if (raw.empty()) continue;
        if (english) {
            // Number reading needs the whole token, before inner marks split it: "3.5" would
            // otherwise end as "three" and "five".
            if (auto words = numberToken(raw); !words.empty()) {
                appendWords(out, words);
                continue;
            }
        }
        // Inside a token every mark but the apostrophe separates words ("well-known", "and/or").
        std::string part;
        auto flush = [&] {
            while (!part.empty() && part.front() == '\'') part.erase(0, 1);
            while (!part.empty() && part.back() == '\'') part.pop_back();
            if (part.empty()) return;
            std::string spoken = english ? expandContraction(part) : part;
            // Must follow expandContraction, whose tables match on the apostrophe. What is left
            // loses it, so "o'clock" and "oclock" compare equal.
            std::erase(spoken, '\'');
            if (characters) {
                // Runs of ASCII stay words; every other code point is one.
                std::string ascii;
                for (std::size_t k = 0; k < spoken.size();) {
                    auto b = static_cast<unsigned char>(spoken[k]);
                    if (b < 0x80) {
                        ascii += spoken[k++];
                        continue;
                    }
                    if (!ascii.empty()) out.push_back(std::exchange(ascii, {}));
                    // The UTF-8 lead byte gives the length: 0xE4 takes three bytes. A stray
                    // continuation byte counts as one, so k moves on even through broken text, and
                    // substr stops at the end of a cut-off character.
                    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                    out.push_back(spoken.substr(k, len));
                    k += len;
                }
                if (!ascii.empty()) out.push_back(ascii);
                part.clear();
                return;
            }
            bool allDigits = !spoken.empty() && std::all_of(spoken.begin(), spoken.end(), isDigit);
            // Catches digits that numberToken did not take whole: the "10" and "30" of "10:30"
            // become "ten" and "thirty".
            if (english && allDigits && spoken.size() <= 15) spoken = numberWords(std::stoull(spoken));
            appendWords(out, spoken);
            part.clear();
        };
        for (char c : raw) {
            if (c == '&') {
                flush();
                out.emplace_back("and");
            } else if (isAlnum(c) || c == '\'' || static_cast<unsigned char>(c) >= 0x80) {
                part += c;
            } else {
                flush();
            }
        }
        flush();
    }
    return out;
}

double WordErrors::rate() const {
    if (reference == 0) return errors() == 0 ? 0.0 : 1.0;
    // Insertions count too, so the rate can pass 1: one expected word matched and two extra ones
    // heard give 2.0.
    return double(errors()) / double(reference);
}

WordErrors wordErrors(const std::vector<std::string>& expected, const std::vector<std::string>& heard) {
    // One row of the edit table at a time, each cell carrying its own counts so that the kinds
    // of error are known at the end.
    struct Cell {
        std::size_t cost = 0, sub = 0, del = 0, ins = 0;
    };
    const std::size_t m = heard.size();
    std::vector<Cell> prev(m + 1), cur(m + 1);
    // Row 0: with nothing expected, hearing j words is j insertions. It is also the answer when
    // expected is empty.
    for (std::size_t j = 1; j <= m; ++j) prev[j] = {j, 0, 0, j};
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        cur[0] = {i, 0, i, 0};
        for (std::size_t j = 1; j <= m; ++j) {
            Cell best = prev[j - 1];
            if (expected[i - 1] != heard[j - 1]) ++best.cost, ++best.sub;
            Cell del = prev[j];
            ++del.cost, ++del.del;
            Cell ins = cur[j - 1];
            ++ins.cost, ++ins.ins;
            // The diagonal wins ties, then the deletion, because only a strictly lower cost
            // replaces best. Expected "a b" heard as "b a" therefore counts as two substitutions,
            // not as a deletion and an insertion.
            if (del.cost < best.cost) best = del;
            if (ins.cost < best.cost) best = ins;
            cur[j] = best;
        }
        // cur may hold old cells after the swap: the next row writes each one before reading it.
        // The swap also leaves the last finished row in prev, where the result is read.
        std::swap(prev, cur);
    }
    const Cell& end = prev[m];
    return {end.sub, end.del, end.ins, expected.size()};
}

WordErrors wordErrors(std::string_view expected, std::string_view heard, std::string_view language) {
    return wordErrors(normalizeWords(expected, language), normalizeWords(heard, language));
}

}  // namespace orvane::speech
