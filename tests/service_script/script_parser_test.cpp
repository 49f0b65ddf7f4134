/*
 * Feeds whole scripts to ParseScript and compares what comes back: lines, speakers, the format
 * chosen and the warnings, or the error message. Two tables carry most of the cases; describe
 * flattens each parsed line into one string so that the expectations can be plain text. A last
 * test parses a long script and sends cue times through formatCueTime and parseCueTime and back.
 * The tests share no state, so a case can be added to a table without touching the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/script_parser.h"
#include "support/testing.h"

namespace orvane::service {
namespace {

// The optional members stand last and have defaults, so a case that expects no warnings simply
// ends earlier.
struct Case {
    const char* name;
    // Passed straight to ParseScript. It may be a format name, a file name whose extension decides
    // in either case ("script.csv", "x.SRT"), or empty, and then the text itself decides.
    const char* format;
    std::string text;
    // "speaker|text" or, for SubRip, "speaker|text|start|end" with times in milliseconds.
    std::vector<std::string> lines;
    // In order of first appearance and in the spelling used there: a later "ANNA:" is counted as
    // Anna.
    std::vector<std::string> speakers;
    const char* expectFormat = "";
    // Substrings, one per expected warning, in order.
    std::vector<std::string> warnings = {};
};

// Times are added only when the line has a start, and the end is then read unchecked, so a timed
// line must carry both. Rounding to whole milliseconds keeps binary fractions out of the
// comparison: 5.25 s becomes 5250.
std::string describe(const ScriptLine& l) {
    std::string out = l.speaker + "|" + l.text;
    if (l.start)
        out += "|" + std::to_string(std::llround(*l.start * 1000)) + "|" + std::to_string(std::llround(*l.end * 1000));
    return out;
}

TEST(ScriptParser, FormatsTable) {
    const std::vector<Case> cases = {
        {"dialogue with continuation, comment, blank lines and a leading narrator",
         "",
         "The room is dark.\n# stage note\nAnna: Who is there?\n\nit is late.\nben:   Only me.\nANNA: Ben?\n",
         {"Narrator|The room is dark.", "Anna|Who is there? it is late.", "ben|Only me.", "Anna|Ben?"},
         {"Narrator", "Anna", "ben"},
         "dialogue"},
        {"colons that are no names stay text; a speaker named like a preset is just a name",
         "dialogue",
         "Ryan: We meet at 10:30.\nSee http://example.org: nothing\nThis is a very long sentence with many words: and a colon\n",
         {"Ryan|We meet at 10:30. See http://example.org: nothing This is a very long sentence with many words: and a colon"},
         {"Ryan"},
         "dialogue"},
        {"a name that says nothing is skipped with a warning",
         "dialogue",
         "Anna:\nBen: Hi.\n",
         {"Ben|Hi."},
         {"Ben"},
         "dialogue",
         {"line 1: 'Anna' says nothing; skipped"}},
        {"plain lines: one utterance per non-blank line, all Narrator",
         "lines",
         "Anna: not a name here\r\n\r\nSecond line.\r\n",
         {"Narrator|Anna: not a name here", "Narrator|Second line."},
         {"Narrator"},
         "lines"},
        {"CSV with a BOM, CRLF, quotes, a line end in a field and extra columns",
         "",
         "\xEF\xBB\xBFid,Speaker,TEXT,mood\r\n1,Anna,\"Hello, \"\"Ben\"\"\",calm\r\n2,ben,\"two\r\nlines\",x\r\n3,,alone,\r\n4,Anna,,\r\n",
         {"Anna|Hello, \"Ben\"", "ben|two lines", "Narrator|alone"},
         {"Anna", "ben", "Narrator"},
         "csv",
         {"line 6: no text; skipped"}},
        {"CSV without a speaker column",
         "script.csv",
         "text\nOne.\nTwo.\n",
         {"Narrator|One.", "Narrator|Two."},
         {"Narrator"},
         "csv"},
        {"SubRip with names, multi-line cues, a speaker carried on, and CRLF",
         "",
         "1\r\n00:00:01,000 --> 00:00:02,500\r\nAnna: Hello\r\nthere.\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nAgain.\r\n\r\n"
         "3\r\n00:00:05,250 --> 00:00:07,000 X1:10\r\nBen: Bye.\r\n",
         {"Anna|Hello there.|1000|2500", "Anna|Again.|3000|4000", "Ben|Bye.|5250|7000"},
         {"Anna", "Ben"},
         "srt"},
        {"SubRip cues out of order are sorted, overlaps kept",
         "srt",
         "1\n00:00:05,000 --> 00:00:06,000\nThird.\n\n2\n00:00:01,000 --> 00:00:03,000\nFirst.\n\n"
         "3\n00:00:02,000 --> 00:00:04,000\nSecond.\n",
         {"Narrator|First.|1000|3000", "Narrator|Second.|2000|4000", "Narrator|Third.|5000|6000"},
         {"Narrator"},
         "srt",
         {"line 6: cues out of order; sorted by start time", "line 10: cue overlaps the one before it; kept"}},
        {"SubRip without cue numbers and with a dot before the milliseconds",
         "x.SRT",
         "00:00:00.500 --> 00:00:01.000\nOne.\n",
         {"Narrator|One.|500|1000"},
         {"Narrator"},
         "srt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParseScript(c.text, c.format);
        ASSERT_OK(parsed);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < parsed->lines.size(); ++i) {
            // Indexes run from 1 without gaps, also after skipped or sorted entries.
            EXPECT_EQ(parsed->lines[i].index, static_cast<int>(i) + 1);
            got.push_back(describe(parsed->lines[i]));
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(parsed->speakers, c.speakers);
        EXPECT_EQ(parsed->format, c.expectFormat);
        // Fatal, because the loop below uses the same index for both lists.
        ASSERT_EQ(parsed->warnings.size(), c.warnings.size()) << ::testing::PrintToString(parsed->warnings);
        for (std::size_t i = 0; i < c.warnings.size(); ++i) EXPECT_EQ(parsed->warnings[i], c.warnings[i]);
    }
}

TEST(ScriptParser, ErrorsNameTheLine) {
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"", "", "the script has no lines"},
        {"dialogue", "# only a comment\n\n", "the script has no lines"},
        {"", "1\n00:00:01,000 --> 00:00:02,000\nA.\n\n12\n00:01:xx,000 --> 00:01:03,000\nB.\n",
         "line 6: cue time '00:01:xx,000' is not a time"},
        {"srt", "1\n00:00:01,000 --> 00:00:02,000\nA.\n\n2\nNo time here\n",
         "line 6: expected a cue time such as '00:00:01,000 --> 00:00:02,500', found 'No time here'"},
        {"srt", "00:00:03,000 --> 00:00:02,000\nBackwards.\n", "line 1: cue ends before it starts"},
        {"srt", "00:00:01,000 --> 00:00:61,000\nBad seconds.\n", "line 1: cue time '00:00:61,000' is not a time"},
        {"csv", "who,words\nAnna,Hi\n", "line 1: no \"text\" column in the header 'who,words'"},
        {"csv", "speaker,text\nAnna,\"open\nquote\n", "line 2: quoted field is not closed"},
        {"docx", "Anna: Hi", "unknown script format 'docx' (use dialogue, lines, csv or srt)"},
    };
    for (const auto& [format, text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = ParseScript(text, format);
        EXPECT_ERROR(parsed, error);
        // The message is compared in full here, and error() is read only when parsing failed.
        if (!parsed) {
            EXPECT_EQ(parsed.error().message(), error);
        }
    }
}

TEST(ScriptParser, TenThousandLinesAndTheCueTimeRoundTrip) {
    std::string text;
    // Even numbers go to Ben and odd ones to Anna, so Ben is met first and the last line, 9999, is
    // Anna's.
    for (int i = 0; i < 10000; ++i) text += (i % 2 ? "Anna: line " : "Ben: line ") + std::to_string(i) + "\n";
    auto parsed = ParseScript(text, "");
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->lines.size(), 10000u);
    EXPECT_EQ(parsed->speakers, (std::vector<std::string>{"Ben", "Anna"}));
    EXPECT_EQ(parsed->lines.back().text, "line 9999");

    // The written form holds whole milliseconds, so a time may come back up to half a millisecond
    // off. Both separators, comma and dot, must read back.
    for (double t : {0.0, 1.5, 61.001, 3725.25, 36000.999}) {
        SCOPED_TRACE(t);
        auto back = parseCueTime(formatCueTime(t, ','));
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back, t, 0.0005);
        EXPECT_NEAR(*parseCueTime(formatCueTime(t, '.')), t, 0.0005);
    }
    // 3725.25 s is 3600 + 120 + 5.25, that is 1 h, 2 min and 5.25 s. A time of 0.4 ms rounds down
    // to zero.
    EXPECT_EQ(formatCueTime(3725.25, ','), "01:02:05,250");
    EXPECT_EQ(formatCueTime(0.0004, '.'), "00:00:00.000");
}

}  // namespace
}  // namespace orvane::service
