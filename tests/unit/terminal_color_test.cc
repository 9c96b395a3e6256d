/*
 * Checks when the terminal colour functions wrap text in escape codes and which code each role
 * gets, InitColorSupport setting the process-wide choice that the later calls follow.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/color.h"

namespace {

struct Decision {
  std::optional<std::string_view> cfColor;
  bool terminal;
  bool colour;
};

TEST(ColorTest, DecisionFollowsCfColorThenTheTerminal) {
  // Only the exact words "true" and "false" override the terminal; "TRUE", "FALSE" and an empty
  // value fall back to whether there is one, so "FALSE" on a terminal still gives colour.
  const Decision cases[] = {
      {"false", true, false}, {"true", false, true},      {"TRUE", false, false},
      {"FALSE", true, true},  {std::nullopt, true, true}, {std::nullopt, false, false},
      {"", true, true},
  };
  for (const Decision& c : cases) {
    terminal::InitColorSupport(c.cfColor, c.terminal);
    EXPECT_EQ(terminal::FailureColor("Failed") != "Failed", c.colour)
        << (c.cfColor ? *c.cfColor : "<unset>") << " terminal=" << c.terminal;
  }
}

TEST(ColorTest, RolesUseTheirCodes) {
  terminal::InitColorSupport("true", false);
  EXPECT_EQ(terminal::HeaderColor("dev"), "\x1b[1;38mdev\x1b[0m");
  EXPECT_EQ(terminal::CommandColor("cf api"), "\x1b[1;33mcf api\x1b[0m");
  EXPECT_EQ(terminal::FailureColor("Failed"), "\x1b[1;31mFailed\x1b[0m");
  EXPECT_EQ(terminal::SuccessColor("OK"), "\x1b[1;32mOK\x1b[0m");
  EXPECT_EQ(terminal::EntityNameColor("a"), "\x1b[1;36ma\x1b[0m");
  EXPECT_EQ(terminal::PromptColor("a"), "\x1b[1;36ma\x1b[0m");
  EXPECT_EQ(terminal::WarningColor("a"), "\x1b[1;35ma\x1b[0m");
  // Empty text still gets both codes while colour is on.
  EXPECT_EQ(terminal::SuccessColor(""), "\x1b[1;32m\x1b[0m");
}

TEST(ColorTest, OffReturnsTextUnchanged) {
  terminal::InitColorSupport("false", true);
  // Codes already in the text are not stripped.
  EXPECT_EQ(terminal::WarningColor("\x1b[1;31mkept\x1b[0m"), "\x1b[1;31mkept\x1b[0m");
  EXPECT_EQ(terminal::HeaderColor(""), "");
}

}  // namespace
