#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"

using namespace orvane;

namespace {

// The user's locale must not change what counts as white space or how letters fold; the test
// runs under a UTF-8 locale where one is installed, as the window does.
class Text : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"C.UTF-8", "en_US.UTF-8", "tr_TR.UTF-8"}) std::setlocale(LC_ALL, name);
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(Text, WhiteSpaceIsTheAsciiSetAndNothingElse) {
    for (int c = 0; c < 256; ++c) {
        bool want = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        EXPECT_EQ(text::isSpace(static_cast<char>(c)), want) << c;
    }
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"\t a b \r\n", "a b"},
        {"a \n b", "a \n b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not white space
        {"\x85x", "\x85x"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.want) << '"' << c.in << '"';
}

TEST_F(Text, LowerFoldsAsciiLettersOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"ABC xyz 09 @[`{", "abc xyz 09 @[`{"},
        {"INFO.WAV", "info.wav"},
        {"\xC3\x84\xC3\x96 \xC4\xB0I", "\xC3\x84\xC3\x96 \xC4\xB0i"},  // UTF-8 bytes stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(text::lower(c.in), c.want) << c.in;
    EXPECT_EQ(text::lower('Q'), 'q');
    EXPECT_EQ(text::lower('\xC4'), '\xC4');
}

TEST_F(Text, SplitKeepsEmptyPiecesAndJoinUndoesIt) {
    struct Case {
        std::string in;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"", {""}}, {"a", {"a"}}, {"a;b", {"a", "b"}}, {";a;;b;", {"", "a", "", "b", ""}}, {";", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto pieces = text::split(c.in, ';');
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(text::join(pieces, ";"), c.in);
    }
    EXPECT_EQ(text::join({"*.wav", "*.mp3"}, " "), "*.wav *.mp3");
    EXPECT_EQ(text::join({}, ", "), "");
}

}  // namespace
