/*
 * Checks cli::ParseOptions, which splits words into switches, text values and the remaining
 * arguments by the rules of Go's flag package, and cli::OptionText, which renders an option for a
 * help page. One table of cases runs against a small option set with a two-name switch and a text
 * option.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/framework.h"

namespace {

using cli::Option;

const std::vector<Option> kOptions = {
    {{"all", "a"}, "all of it", Option::Kind::Bool},
    {{"name"}, "a name", Option::Kind::Text},
};

// For a case with ok set to false the fields after it are not looked at.
struct ParseCase {
  const char* name;
  std::vector<std::string> words;
  bool ok;
  bool all;          // the state of --all / -a
  std::string text;  // the value of --name, empty when not given
  std::vector<std::string> rest;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// In "-a -- --all --" the first double dash ends the options and is dropped, so "--all" and the
// second "--" are left over. A text option takes the next word even if it starts with a dash, and
// "-name=v=w" is split at its first equals sign only.
const ParseCase kParseCases[] = {
    {"NoWords", {}, true, false, "", {}},
    {"TwoDashes", {"--all", "x"}, true, true, "", {"x"}},
    {"ShortName", {"-a"}, true, true, "", {}},
    {"OneDashLongName", {"-all"}, true, true, "", {}},
    {"ExplicitFalse", {"-all=false"}, true, false, "", {}},
    {"GoSpellingT", {"--a=T"}, true, true, "", {}},
    {"GoSpellingZero", {"--all=0"}, true, false, "", {}},
    {"LastOneWins", {"-a", "--all=False"}, true, false, "", {}},
    {"NextWordIsNoBoolValue", {"--all", "false"}, true, true, "", {"false"}},
    {"StopsAtFirstPositional", {"x", "--all"}, true, false, "", {"x", "--all"}},
    {"LoneDashIsPositional", {"-", "--all"}, true, false, "", {"-", "--all"}},
    {"DoubleDashEndsOptionsAndIsDropped",
     {"-a", "--", "--all", "--"},
     true,
     true,
     "",
     {"--all", "--"}},
    {"TextTakesNextWord", {"--name", "-a", "x"}, true, false, "-a", {"x"}},
    {"TextWithEquals", {"-name=v=w", "x"}, true, false, "v=w", {"x"}},
    {"UndefinedOption", {"--force"}, false, false, "", {}},
    {"UnknownBoolSpelling", {"--all=yes"}, false, false, "", {}},
    {"EmptyBoolValue", {"--all="}, false, false, "", {}},
    {"TextWithoutValue", {"-a", "--name"}, false, false, "", {}},
    {"ThreeDashes", {"---all"}, false, false, "", {}},
    {"DashEquals", {"-=all"}, false, false, "", {}},
    {"DoubleDashEquals", {"--=x"}, false, false, "", {}},
};

class ParseOptionsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, FollowsGoFlagRules) {
  const auto& c = GetParam();
  const auto parsed = cli::ParseOptions(kOptions, c.words);
  // Stops here on a mismatch, so that a failed result is not dereferenced below.
  ASSERT_EQ(parsed.ok(), c.ok);
  if (!c.ok) return;
  // Both names of an option report the same state.
  EXPECT_EQ(parsed->bools, (std::map<std::string, bool>{{"all", c.all}, {"a", c.all}}));
  // A switch has an entry even when it was not given, but a text option may be missing from the
  // map, which counts as empty here.
  const auto name = parsed->texts.find("name");
  EXPECT_EQ(name == parsed->texts.end() ? "" : name->second, c.text);
  EXPECT_EQ(parsed->rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseOptionsTest, testing::ValuesIn(kParseCases),
                         [](const auto& param) { return std::string(param.param.name); });

// One letter gets one dash and a longer name two, in the order in which the option lists them.
TEST(OptionTextTest, DashesEachNameByItsLength) {
  EXPECT_EQ(cli::OptionText(kOptions[0]), "--all, -a\tall of it");
  EXPECT_EQ(cli::OptionText({{"v", "version"}, "print", Option::Kind::Bool}),
            "-v, --version\tprint");
}

}  // namespace
