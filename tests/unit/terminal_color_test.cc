#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/color.h"

namespace {

struct Decision {
  std::optional<std::string_view> cfColor;
  std::optional<bool> configured;  // `cf config --color`
  bool terminal;
  bool colour;
};

std::string describe(const Decision& c) {
  return "CF_COLOR=" + std::string(c.cfColor ? *c.cfColor : "<unset>") +
         " configured=" + (c.configured ? (*c.configured ? "true" : "false") : "<unset>") +
         " terminal=" + (c.terminal ? "yes" : "no");
}

// CF_COLOR when exactly "true" or "false", then the host's setting, then the terminal.
TEST(ColorTest, DecisionFollowsCfColorThenTheSettingThenTheTerminal) {
  const Decision cases[] = {
      {"false", std::nullopt, true, false},
      {"true", std::nullopt, false, true},
      {"TRUE", std::nullopt, false, false},
      {"FALSE", std::nullopt, true, true},
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, false, false},
      {"", std::nullopt, true, true},
      // The setting beats the terminal either way...
      {std::nullopt, false, true, false},
      {std::nullopt, true, false, true},
      // ...and CF_COLOR beats the setting; a CF_COLOR of another spelling leaves it to it.
      {"true", false, false, true},
      {"false", true, true, false},
      {"TRUE", false, true, false},
      {"yes", true, false, true},
  };
  for (const Decision& c : cases) {
    EXPECT_EQ(terminal::DecideColor(c.cfColor, c.configured, c.terminal), c.colour) << describe(c);
    terminal::InitColorSupport(c.cfColor, c.configured, c.terminal);
    EXPECT_EQ(terminal::FailureColor("Failed") != "Failed", c.colour) << describe(c);
  }
}

// The colours of stored texts: off inside the scope, and the decision back after it, in
// nested scopes too.
TEST(ColorTest, ScopedColorOffRestoresTheDecision) {
  for (bool before : {true, false}) {
    terminal::InitColorSupport(before ? "true" : "false", false);
    {
      terminal::ScopedColorOff outer;
      EXPECT_EQ(terminal::HeaderColor("dev"), "dev");
      {
        terminal::ScopedColorOff inner;
        EXPECT_EQ(terminal::HeaderColor("dev"), "dev");
      }
      EXPECT_EQ(terminal::HeaderColor("dev"), "dev");
    }
    EXPECT_EQ(terminal::HeaderColor("dev") != "dev", before);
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
