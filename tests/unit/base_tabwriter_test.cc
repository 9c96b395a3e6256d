#include <gtest/gtest.h>

#include <string>

#include "base/tabwriter.h"

namespace {

struct AlignCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const AlignCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected outputs are those of Go's text/tabwriter with minwidth 0, tabwidth 8, padding 1,
// padchar '\t' and no flags.
const AlignCase kCases[] = {
    {"Empty", "", ""},
    {"LinesWithoutTabsPassThrough", "NAME:\n   cf - x\n", "NAME:\n   cf - x\n"},
    {"ColumnWidensToTheNextTabStop", "a\tx\nlonger-than-eight\ty\n",
     "a\t\t\tx\nlonger-than-eight\ty\n"},
    // Seven characters plus the padding fit in one tab stop; eight do not.
    {"SevenCharactersFitOneStop", "1234567\tx\na\ty\n", "1234567\tx\na\ty\n"},
    {"EightCharactersNeedTwoStops", "12345678\tx\na\ty\n", "12345678\tx\na\t\ty\n"},
    {"EmptyCellIsPadded", "\tx\nabcdefghij\ty\n", "\t\tx\nabcdefghij\ty\n"},
    {"LineWithoutTabEndsTheBlock", "a\tx\nheading\nabcdefghij\ty\n",
     "a\tx\nheading\nabcdefghij\ty\n"},
    {"TextAfterTheLastTabIsNoColumn", "a\tvery-long-trailing-text\nb\tc\n",
     "a\tvery-long-trailing-text\nb\tc\n"},
    // Column 1 is sized separately above and below the line that has no cell in it.
    {"InnerColumnsPerBlock", "a\tb\tc\na\tlong-b-cell-x\tc\na\tb\na\tb\tc\n",
     "a\tb\t\tc\na\tlong-b-cell-x\tc\na\tb\na\tb\tc\n"},
    {"WidthCountsCodePoints", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\na\ty\n",
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\na\ty\n"},
    {"InvalidBytesCountOneEach", "\x80\x80\x80\x80\x80\x80\x80\x80\tx\na\ty\n",
     "\x80\x80\x80\x80\x80\x80\x80\x80\tx\na\t\ty\n"},
    {"FormFeedEndsBlocksAndBecomesNewline", "a\tx\fabcdefghij\ty\n", "a\tx\nabcdefghij\ty\n"},
    {"VerticalTabTerminatesCells", "a\vx\nabcdefghij\ty\n", "a\t\tx\nabcdefghij\ty\n"},
    {"LastLineWithoutNewline", "a\tx\nabcdefghij\ty", "a\t\tx\nabcdefghij\ty"},
    {"TabEndingTheTextIsDropped", "abcdefghij\tx\na\t", "abcdefghij\tx\na"},
};

class AlignColumnsTest : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignColumnsTest, MatchesGoTabwriter) {
  EXPECT_EQ(base::AlignColumns(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignColumnsTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
