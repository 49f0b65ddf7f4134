/*
 * Turns a script in one of four formats into numbered lines with speakers, and converts cue times
 * to and from text. ParseScript normalises the line ends, settles the format by name or by looking
 * at the content, and hands over to one parser per format. The parsers gather utterances and
 * warnings in a ParsedScript, and finish then checks the line count, numbers the lines and lists
 * the speakers. Line views point into the normalised text, which must outlive parsing; the results
 * own their strings.
 */
#include "service/script_parser.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/text.h"

namespace orvane::service {

namespace {

// A long script with a fault on every line would otherwise answer with a warning per line.
constexpr std::size_t kMaxWarnings = 50;
// Longer prefixes before a colon are sentences, not names.
constexpr std::size_t kMaxNameBytes = 40;
// "The Old Grey Man: Hello" has a name of four words and passes; a fifth word makes the line plain
// text.
constexpr int kMaxNameWords = 4;

// The number counts from 1 and is what warnings and errors show. The text is a view and does not
// keep the script alive.
struct SourceLine {
    int number;
    std::string_view text;
};

// The text is normalised first, so it holds no "\r": the shared white space is this parser's.
using text::isSpace;
using text::lower;
using text::trim;

// Runs of blanks become one blank, so "Anna  Lee" and "Anna Lee" are one speaker.
std::string collapseBlanks(std::string_view s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (isSpace(c)) {
            blank = true;
            continue;
        }
        // The blank is written only when another character follows and something is already there,
        // so blanks at either end disappear as well.
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Without a byte-order mark, with "\n" as the only line end.
std::string normalise(std::string_view text) {
    // The byte-order mark is three bytes in UTF-8. Left in place, it would become part of the
    // first word, and a CSV header starting with "text" would not be recognised.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the "\n" of a pair so that it does not count as a second line: "a\r\nb\rc"
            // becomes "a\nb\nc", three lines.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<SourceLine> splitLines(std::string_view text) {
    std::vector<SourceLine> out;
    int number = 1;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string_view::npos) {
            if (from < text.size()) out.push_back({number, text.substr(from)});
            break;
        }
        out.push_back({number++, text.substr(from, nl - from)});
        from = nl + 1;
    }
    return out;
}

// Writes into the warnings of the result being built, so finish must be called before that result
// is moved away.
class Warnings {
public:
    explicit Warnings(std::vector<std::string>& out) : out_(out) {}
    void add(std::string w) {
        // Counting goes on beyond the limit so that finish can tell the rest: 53 faults give 50
        // warnings and then "3 more warnings not shown".
        if (count_++ < kMaxWarnings) out_.push_back(std::move(w));
    }
    void finish() {
        if (count_ > kMaxWarnings) out_.push_back(fmt::format("{} more warnings not shown", count_ - kMaxWarnings));
    }

private:
    std::vector<std::string>& out_;
    std::size_t count_ = 0;
};

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and are let through undecoded, so names
// may hold letters beyond ASCII. The parameter is unsigned because isalnum is undefined for
// negative values.
bool nameByte(unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || c == ' ' || c == '\t' || c == '_' || c == '-' || c == '.' || c == '\'';
}

// "Name: text" → the name and the text; nothing when the line does not start with a name.
std::optional<std::pair<std::string, std::string_view>> splitSpeaker(std::string_view line) {
    auto colon = line.find(':');
    // Only the first colon counts, and its position is the length of the prefix in bytes: a colon
    // at 40 passes, one at 41 does not.
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxNameBytes) return std::nullopt;
    // "10:30", "http://" and "a:b" are not names followed by what they say.
    if (colon + 1 < line.size() && !isSpace(line[colon + 1])) return std::nullopt;
    auto name = trim(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    auto first = static_cast<unsigned char>(name.front());
    // A name starts with an ASCII letter or a non-ASCII byte, so a numbered line such as "1:
    // Introduction" stays text.
    if (!(std::isalpha(first) || first >= 0x80)) return std::nullopt;
    int words = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!nameByte(static_cast<unsigned char>(name[i]))) return std::nullopt;
        // A word is counted where a blank is followed by something else, so a run of blanks counts
        // once: "Anna  Lee" has two words.
        if (isSpace(name[i]) && i + 1 < name.size() && !isSpace(name[i + 1])) ++words;
    }
    if (words > kMaxNameWords) return std::nullopt;
    // The name is a copy, but the text is a view into the given line. It is empty for "Anna:",
    // which the callers have to handle.
    return std::pair{collapseBlanks(name), trim(line.substr(colon + 1))};
}

// Speakers matched without regard to case, kept as first written, in order of appearance.
class Cast {
public:
    std::string canonical(const std::string& name) {
        auto key = lower(name);
        // try_emplace leaves an existing entry alone, so after "Anna" a later "ANNA" gives "Anna"
        // again.
        auto [it, inserted] = byKey_.try_emplace(key, name);
        return it->second;
    }

private:
    std::map<std::string, std::string> byKey_;
};

void addUtterance(ParsedScript& out, std::string speaker, std::string text, std::optional<double> start = {},
                  std::optional<double> end = {}) {
    out.lines.push_back(
        ScriptLine{.index = 0, .speaker = std::move(speaker), .text = std::move(text), .start = start, .end = end});
}

// Numbers the lines and lists the speakers of the lines that remain.
Result<ParsedScript> finish(ParsedScript out) {
    if (out.lines.empty()) return fail("the script has no lines");
    // The limit applies to what is left after empty utterances were skipped, not to the source
    // lines.
    if (out.lines.size() > kMaxScriptLines) return failf("the script has more than {} lines", kMaxScriptLines);
    std::map<std::string, bool> seen;
    for (std::size_t i = 0; i < out.lines.size(); ++i) {
        out.lines[i].index = static_cast<int>(i) + 1;
        // emplace reports true only for the first line of a speaker, which keeps the list free of
        // repeats and in order of appearance.
        if (seen.emplace(out.lines[i].speaker, true).second) out.speakers.push_back(out.lines[i].speaker);
    }
    return out;
}

// An utterance that later source lines may still extend. The line is where it began, for the
// warning if it stays empty.
struct Pending {
    int line;
    std::string speaker;
    std::string text;
};

// A line without a name continues the utterance before it: "Anna: Hi", "there", "Bob: Yes" gives
// Anna "Hi there" and Bob "Yes". Text before the first name goes to the narrator.
Result<ParsedScript> parseDialogue(const std::vector<SourceLine>& lines) {
    ParsedScript out{.format = kFormatDialogue};
    Warnings warn(out.warnings);
    Cast cast;
    std::vector<Pending> pending;
    for (const auto& l : lines) {
        auto t = trim(l.text);
        // Blank lines and "#" lines are passed over without ending an utterance, so text after
        // them still joins the one before.
        if (t.empty() || t.front() == '#') continue;
        if (auto named = splitSpeaker(t)) {
            pending.push_back({l.number, cast.canonical(named->first), std::string(named->second)});
        } else if (pending.empty()) {
            pending.push_back({l.number, cast.canonical(kNarrator), std::string(t)});
        } else {
            auto& text = pending.back().text;
            if (!text.empty()) text.push_back(' ');
            text.append(t);
        }
    }
    for (auto& p : pending) {
        // Can be judged only after all lines are read, because "Anna:" may have its text on the
        // next line.
        if (p.text.empty()) {
            warn.add(fmt::format("line {}: '{}' says nothing; skipped", p.line, p.speaker));
            continue;
        }
        addUtterance(out, std::move(p.speaker), std::move(p.text));
    }
    warn.finish();
    return finish(std::move(out));
}

// Each non-blank line is one utterance of the narrator. Names and "#" have no meaning here and
// stay in the text.
Result<ParsedScript> parsePlainLines(const std::vector<SourceLine>& lines) {
    ParsedScript out{.format = kFormatLines};
    for (const auto& l : lines) {
        auto t = trim(l.text);
        if (!t.empty()) addUtterance(out, kNarrator, std::string(t));
    }
    return finish(std::move(out));
}

// --- CSV (RFC 4180: quoted fields may hold commas, quotes written twice, and line ends)

struct CSVRecord {
    int line;  // where the record starts
    std::vector<std::string> fields;
    std::string_view raw;  // the record's first line as written
};

// Reads character by character because a quoted field may run over several lines. For example, "a
// ""b"", c",d gives two fields: a "b", c and d. Line numbers count the line ends inside quotes
// too, so later messages still match the script.
Result<std::vector<CSVRecord>> readCSV(std::string_view text) {
    std::vector<CSVRecord> out;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        CSVRecord rec{.line = line, .fields = {}, .raw = {}};
        auto eol = text.find('\n', i);
        rec.raw = text.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
        std::string field;
        // wasQuoted outlasts the closing quote. It stops a quote after an empty quoted field from
        // opening another one, and tells a record holding just "" from a blank line.
        bool quoted = false, wasQuoted = false, endOfRecord = false;
        int quoteLine = line;
        while (i < text.size() && !endOfRecord) {
            char c = text[i++];
            if (quoted) {
                if (c == '"') {
                    // Two quotes in a row inside a quoted field stand for one; the second is
                    // consumed here so that it does not close the field.
                    if (i < text.size() && text[i] == '"') {
                        field.push_back('"');
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else {
                    if (c == '\n') ++line;
                    field.push_back(c);
                }
            } else if (c == '"' && field.empty() && !wasQuoted) {
                // A quote opens a quoted field only as its first character. Elsewhere it is
                // ordinary text, so 5" pipe keeps its quote.
                quoted = wasQuoted = true;
                quoteLine = line;
            } else if (c == ',') {
                rec.fields.push_back(std::move(field));
                // A moved-from string has no guaranteed content, so it is cleared before the next
                // field is collected.
                field.clear();
                wasQuoted = false;
            } else if (c == '\n') {
                ++line;
                endOfRecord = true;
            } else {
                field.push_back(c);
            }
        }
        // Names the line where the quote was opened, since the reader has by then run on to the
        // end of the text.
        if (quoted) return failf("line {}: quoted field is not closed", quoteLine);
        // The last field has no comma after it and is added here. It may be empty, so "a," gives
        // two fields.
        rec.fields.push_back(std::move(field));
        // A blank line is no record.
        if (rec.fields.size() == 1 && trim(rec.fields[0]).empty() && !wasQuoted) continue;
        out.push_back(std::move(rec));
    }
    return out;
}

// The header is trimmed and lower-cased before comparison, so name must be given in lower case. If
// a title occurs twice, the first column is used.
std::optional<std::size_t> column(const std::vector<std::string>& header, std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i)
        if (lower(trim(header[i])) == name) return i;
    return std::nullopt;
}

// Takes the whole text instead of split lines, because a quoted field may contain line ends. The
// first record is the header: a "text" column is required, a "speaker" column is optional, and
// others are ignored.
Result<ParsedScript> parseCSV(std::string_view text) {
    ParsedScript out{.format = kFormatCSV};
    Warnings warn(out.warnings);
    auto records = TRY(readCSV(text));
    if (records.empty()) return fail("the script has no lines");
    const auto& header = records.front();
    auto textCol = column(header.fields, "text");
    if (!textCol) return failf("line {}: no \"text\" column in the header '{}'", header.line, trim(header.raw));
    auto speakerCol = column(header.fields, "speaker");
    Cast cast;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& rec = records[r];
        // A row may be shorter than the header, in which case its text counts as empty. Collapsing
        // also turns line ends inside a quoted field into single blanks.
        std::string said = *textCol < rec.fields.size() ? collapseBlanks(trim(rec.fields[*textCol])) : "";
        if (said.empty()) {
            warn.add(fmt::format("line {}: no text; skipped", rec.line));
            continue;
        }
        // A missing or empty speaker means the narrator, not the speaker of the row before as in
        // SubRip.
        std::string who;
        if (speakerCol && *speakerCol < rec.fields.size()) who = collapseBlanks(trim(rec.fields[*speakerCol]));
        addUtterance(out, cast.canonical(who.empty() ? kNarrator : who), std::move(said));
    }
    warn.finish();
    return finish(std::move(out));
}

// --- SubRip

bool digitsOnly(std::string_view s) {
    // Empty text is refused too, so parseCueTime never passes an empty string to stoll.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Cue {
    int line;  // of its timing line
    double start, end;
    std::string speaker;
    std::string text;
};

// The timing line's two times: nothing when the line has no "-->", an error when a time is bad.
Result<std::optional<std::pair<double, double>>> cueTimes(const SourceLine& l) {
    auto arrow = l.text.find("-->");
    if (arrow == std::string_view::npos) return std::optional<std::pair<double, double>>{};
    auto left = trim(l.text.substr(0, arrow));
    auto right = trim(l.text.substr(arrow + 3));
    // Position settings may follow the end time.
    if (auto blank = right.find_first_of(" \t"); blank != std::string_view::npos) right = right.substr(0, blank);
    auto start = parseCueTime(left);
    if (!start) return failf("line {}: cue time '{}' is not a time", l.number, left);
    auto end = parseCueTime(right);
    if (!end) return failf("line {}: cue time '{}' is not a time", l.number, right);
    // A cue may end at the moment it starts; only an end before the start is refused.
    if (*end < *start) return failf("line {}: cue ends before it starts", l.number);
    return std::optional{std::pair{*start, *end}};
}

// Reads cue by cue, then sorts, and then looks for overlaps. A malformed timing line fails the
// whole script, while a cue without text costs only a warning.
Result<ParsedScript> parseSubRip(const std::vector<SourceLine>& lines) {
    ParsedScript out{.format = kFormatSubRip};
    Warnings warn(out.warnings);
    Cast cast;
    std::vector<Cue> cues;
    // A cue without a name belongs to the last speaker named, or to the narrator before the first
    // name.
    std::string lastSpeaker = kNarrator;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (trim(lines[i].text).empty()) {
            ++i;
            continue;
        }
        // WebVTT's header and notes are blocks without a cue.
        if (auto t = trim(lines[i].text); t.starts_with("WEBVTT") || t.starts_with("NOTE")) {
            while (i < lines.size() && !trim(lines[i].text).empty()) ++i;
            continue;
        }
        // A cue: its number (optional), its timing line, its text up to a blank line.
        std::size_t timing = i;
        // The cue's number is skipped and not checked for order. If digits stand on the very last
        // line, they are taken as the timing line and reported in the error below.
        if (digitsOnly(trim(lines[i].text)) && i + 1 < lines.size()) timing = i + 1;
        auto times = TRY(cueTimes(lines[timing]));
        if (!times)
            return failf("line {}: expected a cue time such as '00:00:01,000 --> 00:00:02,500', found '{}'",
                         lines[timing].number, trim(lines[timing].text));
        std::string text;
        // Text starts after the timing line. Its lines are joined before a speaker is looked for,
        // so a name is recognised only at the start of the cue.
        i = timing + 1;
        for (; i < lines.size() && !trim(lines[i].text).empty(); ++i) {
            if (!text.empty()) text.push_back(' ');
            text.append(trim(lines[i].text));
        }
        Cue cue{.line = lines[timing].number, .start = times->first, .end = times->second, .speaker = {}, .text = {}};
        if (auto named = splitSpeaker(text)) {
            // Updated even when the cue turns out empty, so a cue with just "Anna:" is skipped but
            // makes Anna the speaker of the unnamed cues after it.
            lastSpeaker = cast.canonical(named->first);
            cue.text = std::string(named->second);
        } else {
            cue.text = std::move(text);
        }
        cue.speaker = cast.canonical(lastSpeaker);
        if (cue.text.empty()) {
            warn.add(fmt::format("line {}: cue has no text; skipped", cue.line));
            continue;
        }
        cues.push_back(std::move(cue));
    }
    // The first cue out of order triggers one sort of the whole list, so there is one warning at
    // most. The sort is stable, which keeps cues with equal start times in the order written.
    for (std::size_t c = 1; c < cues.size(); ++c) {
        if (cues[c].start < cues[c - 1].start) {
            warn.add(fmt::format("line {}: cues out of order; sorted by start time", cues[c].line));
            std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.start < b.start; });
            break;
        }
    }
    // Needs the sorted order, as each cue is compared only with its neighbour. A cue starting
    // exactly when the one before ends, say both at 2.5, does not overlap.
    for (std::size_t c = 1; c < cues.size(); ++c)
        if (cues[c].start < cues[c - 1].end)
            warn.add(fmt::format("line {}: cue overlaps the one before it; kept", cues[c].line));
    for (auto& c : cues) addUtterance(out, std::move(c.speaker), std::move(c.text), c.start, c.end);
    warn.finish();
    return finish(std::move(out));
}

// An arrow alone is not enough, since dialogue may contain one; a valid time must stand before it.
bool looksLikeSubRip(const std::vector<SourceLine>& lines) {
    for (const auto& l : lines) {
        auto arrow = l.text.find("-->");
        if (arrow != std::string_view::npos && parseCueTime(trim(l.text.substr(0, arrow)))) return true;
    }
    return false;
}

// Judged by the first line that is not blank, which must hold a comma and a "text" column. A file
// with a single "text" column is therefore not detected and needs its format named.
bool looksLikeCSV(const std::vector<SourceLine>& lines) {
    for (const auto& l : lines) {
        auto t = trim(l.text);
        if (t.empty()) continue;
        if (t.find(',') == std::string_view::npos) return false;
        auto header = readCSV(t);
        return header && !header->empty() && column(header->front().fields, "text").has_value();
    }
    return false;
}

}  // namespace

void to_json(nlohmann::json& j, const ScriptLine& l) {
    // Formats without times give null for start and end, so both keys are present in each line's
    // object.
    j = nlohmann::json{{"index", l.index},
                       {"speaker", l.speaker},
                       {"text", l.text},
                       {"start", l.start ? nlohmann::json(*l.start) : nlohmann::json(nullptr)},
                       {"end", l.end ? nlohmann::json(*l.end) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& j, const ParsedScript& s) {
    j = nlohmann::json{{"format", s.format},
                       {"lines", s.lines},
                       {"speakers", s.speakers.empty() ? nlohmann::json::array() : nlohmann::json(s.speakers)},
                       {"warnings", s.warnings.empty() ? nlohmann::json::array() : nlohmann::json(s.warnings)}};
}

// Accepts a format's name or a file name and ignores case; empty text gives an empty result, which
// asks ParseScript to detect the format.
Result<std::string> scriptFormatFor(std::string_view format) {
    auto f = lower(trim(format));
    if (f.empty()) return std::string();
    for (const char* known : {kFormatDialogue, kFormatLines, kFormatCSV, kFormatSubRip})
        if (f == known) return std::string(known);
    if (f == "subrip" || f == "vtt") return std::string(kFormatSubRip);
    auto dot = f.rfind('.');
    // Without a dot the whole word is tried as an extension, so "txt" works like "Show.v2.TXT",
    // where only the part after the last dot counts. Both mean dialogue.
    auto ext = dot == std::string::npos ? f : f.substr(dot + 1);
    if (ext == "srt" || ext == "vtt") return std::string(kFormatSubRip);
    if (ext == "csv") return std::string(kFormatCSV);
    if (ext == "txt") return std::string(kFormatDialogue);
    return failf("unknown script format '{}' (use dialogue, lines, csv or srt)", format);
}

Result<ParsedScript> ParseScript(std::string_view text, std::string_view format) {
    auto chosen = TRY(scriptFormatFor(format));
    // The lines are views into this string, so it has to stay unchanged until the chosen parser
    // returns.
    std::string normal = normalise(text);
    auto lines = splitLines(normal);
    if (chosen.empty()) {
        if (looksLikeSubRip(lines))
            chosen = kFormatSubRip;
        else if (looksLikeCSV(lines))
            chosen = kFormatCSV;
        else
            chosen = kFormatDialogue;
    }
    // CSV gets the whole text because its records can span lines; the other parsers work on the
    // split lines.
    Result<ParsedScript> parsed = chosen == kFormatSubRip  ? parseSubRip(lines)
                                  : chosen == kFormatCSV   ? parseCSV(normal)
                                  : chosen == kFormatLines ? parsePlainLines(lines)
                                                           : parseDialogue(lines);
    return parsed;
}

// Gives seconds, or nothing when the text does not fit the pattern: "01:02:03,5" is 3600 + 120 + 3
// + 0.5 = 3723.5. Blanks are not skipped, so callers trim first.
std::optional<double> parseCueTime(std::string_view text) {
    // [H…:]MM:SS[,mmm]
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        auto colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Two parts are minutes and seconds, three have hours in front. Text without a colon is one
    // part and is refused.
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    std::string_view secondsPart = parts.back();
    std::string_view fraction;
    if (auto sep = secondsPart.find_first_of(",."); sep != std::string_view::npos) {
        fraction = secondsPart.substr(sep + 1);
        secondsPart = secondsPart.substr(0, sep);
        // A separator must be followed by one to three digits, so "00:01," is not a time.
        if (fraction.empty() || fraction.size() > 3 || !digitsOnly(fraction)) return std::nullopt;
    }
    auto number = [](std::string_view s) { return std::stoll(std::string(s)); };
    long long hours = 0;
    if (parts.size() == 3) {
        // Hours may have one to four digits. The cap also keeps the conversion and the sum of
        // seconds far from overflowing.
        if (!digitsOnly(parts[0]) || parts[0].size() > 4) return std::nullopt;
        hours = number(parts[0]);
    }
    auto minutesPart = parts[parts.size() - 2];
    if (minutesPart.size() != 2 || !digitsOnly(minutesPart)) return std::nullopt;
    if (secondsPart.size() != 2 || !digitsOnly(secondsPart)) return std::nullopt;
    long long minutes = number(minutesPart), seconds = number(secondsPart);
    if (minutes > 59 || seconds > 59) return std::nullopt;
    double frac = 0;
    // Divides by ten to the number of digits, so "5" means 0.5 and "05" means 0.05.
    if (!fraction.empty()) frac = static_cast<double>(number(fraction)) / std::pow(10.0, fraction.size());
    return static_cast<double>(hours * 3600 + minutes * 60 + seconds) + frac;
}

std::string formatCueTime(double seconds, char fractionSeparator) {
    // Rounding to whole milliseconds comes before the split, so a carry reaches every part:
    // 59.9996 becomes 60000 ms and prints as 00:01:00,000 when the separator is a comma. Negative
    // times become zero.
    auto ms = std::llround(std::max(0.0, seconds) * 1000);
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, fractionSeparator,
                       ms % 1000);
}

}  // namespace orvane::service
