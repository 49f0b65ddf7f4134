// Plain text and Markdown: paragraphs between blank lines, chapters at heading lines.

#include <algorithm>
#include <array>
#include <cctype>

#include "books/manuscript.h"
#include "core/text.h"

namespace orvane::books {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        auto nl = text.find('\n', i);
        if (nl == std::string_view::npos) nl = text.size();
        auto line = text.substr(i, nl - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        i = nl + 1;
    }
    return lines;
}

void appendCollapsed(std::string& out, std::string_view s) {
    for (char c : s) {
        if (text::isSpace(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
}

std::string collapsed(std::string_view s) {
    std::string out;
    appendCollapsed(out, s);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool isNumberWord(std::string_view w) {
    static constexpr std::array<std::string_view, 37> kWords = {
        "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",     "ten",
        "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
        "thirty", "forty",  "fifty",    "sixty",    "seventy", "eighty",  "ninety",    "hundred",  "first",    "second",
        "third",  "fourth", "fifth",    "sixth",    "seventh", "eighth",  "last"};
    return std::ranges::find(kWords, w) != kWords.end();
}

bool isRoman(std::string_view w) {
    return !w.empty() && w.size() <= 8 &&
           std::ranges::all_of(w, [](char c) { return std::string_view("ivxlcdm").find(c) != std::string_view::npos; });
}

bool isDigits(std::string_view w) {
    return !w.empty() && w.size() <= 4 && std::ranges::all_of(w, [](char c) { return c >= '0' && c <= '9'; });
}

// "Chapter 12", "CHAPTER TWELVE", "Chapter XII: The Storm", "Part One", "Book 2.", "Prologue":
// a short line of its own whose first word names a division and whose second numbers it.
bool isHeadingLine(std::string_view line) {
    auto t = text::trim(line);
    if (t.empty() || t.size() > 80) return false;
    std::string l = text::lower(t);
    static constexpr std::array<std::string_view, 6> kAlone = {"prologue", "epilogue",  "preface",
                                                               "foreword", "afterword", "introduction"};
    std::string bare = l;
    while (!bare.empty() && std::string_view(".:").find(bare.back()) != std::string_view::npos) bare.pop_back();
    if (std::ranges::find(kAlone, bare) != kAlone.end()) return true;
    static constexpr std::array<std::string_view, 3> kDivisions = {"chapter", "part", "book"};
    auto space = l.find(' ');
    if (space == std::string::npos) return false;
    if (std::ranges::find(kDivisions, std::string_view(l).substr(0, space)) == kDivisions.end()) return false;
    // The number: digits, a Roman numeral or number words ("twenty-one", "one hundred").
    std::string_view rest = text::trim(std::string_view(l).substr(space));
    auto end = std::min({rest.find_first_of(".:-"), rest.find("\u2014"), rest.find("\u2013")});
    std::string_view number = text::trim(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
    // What follows a number written in words may be a title ("Chapter One The Storm") only after
    // punctuation; without it, every word must be a number word.
    if (number.empty()) return false;
    if (isDigits(number) || isRoman(number)) return true;
    std::size_t i = 0;
    while (i < number.size()) {
        auto j = number.find_first_of(" -", i);
        if (j == std::string_view::npos) j = number.size();
        auto word = number.substr(i, j - i);
        if (!word.empty() && !isNumberWord(word) && word != "and") return false;
        i = j + 1;
    }
    return true;
}

// Markdown's inline markup reduced to its words: images go, links keep their text, emphasis and
// code marks go.
std::string plainMarkdown(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            auto close = s.find("](", i);
            auto end = close == std::string_view::npos ? close : s.find(')', close);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        if (c == '[') {
            auto close = s.find("](", i);
            auto end = close == std::string_view::npos ? close : s.find(')', close);
            if (end != std::string_view::npos) {
                out += s.substr(i + 1, close - i - 1);
                i = end;
                continue;
            }
        }
        if (c == '*' || c == '`' ||
            (c == '_' && (i == 0 || i + 1 == s.size() || !std::isalnum(static_cast<unsigned char>(s[i - 1])) ||
                          !std::isalnum(static_cast<unsigned char>(s[i + 1])))))
            continue;
        if (c == '\\' && i + 1 < s.size()) {
            out += s[++i];
            continue;
        }
        out += c;
    }
    return out;
}

// A Markdown heading's level and text, or level 0.
std::pair<int, std::string_view> markdownHeading(std::string_view line) {
    int level = 0;
    while (level < static_cast<int>(line.size()) && line[level] == '#') ++level;
    if (level == 0 || level > 6 || level >= static_cast<int>(line.size()) || line[level] != ' ') return {0, {}};
    auto t = text::trim(line.substr(level));
    while (t.ends_with('#')) t = text::trim(t.substr(0, t.size() - 1));
    return {level, t};
}

// Markdown block prefixes that are layout, not words: quotes, list bullets, rules, fences.
std::optional<std::string_view> markdownLine(std::string_view line) {
    auto t = text::trim(line);
    if (t.starts_with("```") || t.starts_with("~~~")) return std::nullopt;
    if (t.size() >= 3 && std::ranges::all_of(t, [&](char c) { return c == t[0] || c == ' '; }) &&
        (t[0] == '-' || t[0] == '*' || t[0] == '_'))
        return std::string_view();
    while (t.starts_with('>')) t = text::trim(t.substr(1));
    if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') t = text::trim(t.substr(2));
    return t;
}

}  // namespace

std::vector<std::string> splitParagraphs(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (auto line : linesOf(text)) {
        if (text::trim(line).empty()) {
            if (!cur.empty()) out.push_back(collapsed(cur));
            cur.clear();
            continue;
        }
        if (!cur.empty()) cur += ' ';
        cur.append(text::trim(line));
    }
    if (!cur.empty()) out.push_back(collapsed(cur));
    std::erase_if(out, [](const std::string& p) { return p.empty(); });
    return out;
}

Manuscript readText(std::string_view input, bool markdown) {
    if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
    auto lines = linesOf(input);
    // In Markdown, one level-1 heading above level-2 ones is the book's title and the level-2
    // headings are its chapters; otherwise the highest level used is the chapter level.
    int chapterLevel = 1;
    std::optional<std::size_t> titleLine;
    if (markdown) {
        std::array<int, 7> count{};
        std::size_t first1 = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto [level, t] = markdownHeading(lines[i]);
            if (level == 0) continue;
            ++count[level];
            if (level == 1 && first1 == lines.size()) first1 = i;
        }
        if (count[1] == 1 && count[2] > 0) {
            chapterLevel = 2;
            titleLine = first1;
        } else if (count[1] == 0 && count[2] > 0) {
            chapterLevel = 2;
        }
    }

    Manuscript m;
    Chapter cur;
    std::string para;
    bool fenced = false;
    auto flushPara = [&] {
        auto p = collapsed(markdown ? plainMarkdown(para) : para);
        if (!p.empty()) cur.Paragraphs.push_back(std::move(p));
        para.clear();
    };
    auto startChapter = [&](std::string title) {
        flushPara();
        if (!cur.Paragraphs.empty() || !cur.Title.empty()) m.Chapters.push_back(std::move(cur));
        cur = Chapter{std::move(title), {}};
    };
    // A heading line counts only as a paragraph of its own: "Chapter 3 ended badly." inside a
    // paragraph is prose.
    auto blankAt = [&](std::size_t i) { return i >= lines.size() || text::trim(lines[i]).empty(); };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (markdown) {
            auto t = text::trim(line);
            if (t.starts_with("```") || t.starts_with("~~~")) {
                fenced = !fenced;
                flushPara();
                continue;
            }
            if (!fenced) {
                auto [level, title] = markdownHeading(t);
                if (level > 0) {
                    if (titleLine && i == *titleLine) {
                        flushPara();
                        m.Title = collapsed(plainMarkdown(title));
                    } else if (level <= chapterLevel) {
                        startChapter(collapsed(plainMarkdown(title)));
                    } else {
                        // A lower heading reads as a paragraph of its own.
                        flushPara();
                        para = std::string(title);
                        flushPara();
                    }
                    continue;
                }
                auto body = markdownLine(line);
                if (!body) continue;
                line = *body;
                if (line.empty() && !text::trim(lines[i]).empty()) {
                    flushPara();
                    continue;
                }
            }
        }
        if (text::trim(line).empty()) {
            flushPara();
            continue;
        }
        // Plain text often carries Markdown's heading marks ("# One", pasted from a notes app);
        // read them as headings, or the marks would be spoken.
        if (!markdown && para.empty()) {
            if (auto [level, title] = markdownHeading(text::trim(line)); level > 0) {
                startChapter(collapsed(title));
                continue;
            }
        }
        if (para.empty() && (i == 0 || blankAt(i - 1)) && isHeadingLine(line)) {
            // "Chapter 1" followed directly by a short line without a full stop: its subtitle.
            std::string title = collapsed(line);
            if (!blankAt(i + 1) && blankAt(i + 2) && text::trim(lines[i + 1]).size() <= 80 &&
                !text::trim(lines[i + 1]).ends_with('.')) {
                while (!title.empty() && std::string_view(".:").find(title.back()) != std::string_view::npos)
                    title.pop_back();
                title += ": " + collapsed(lines[i + 1]);
                ++i;
            } else if (!blankAt(i + 1)) {
                // Part of a paragraph after all.
                para.append(line);
                continue;
            }
            startChapter(std::move(title));
            continue;
        }
        if (!para.empty()) para += ' ';
        para.append(text::trim(line));
    }
    flushPara();
    if (!cur.Paragraphs.empty() || !cur.Title.empty()) m.Chapters.push_back(std::move(cur));
    std::erase_if(m.Chapters, [](const Chapter& c) { return c.Paragraphs.empty(); });
    return m;
}

}  // namespace orvane::books
