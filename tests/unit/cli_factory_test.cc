#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "action/lifecycleaction.h"
#include "action/modeaction.h"
#include "action/utilitylifecyleaction.h"
#include "cf_home.h"
#include "cli/cmdapp.h"
#include "cli/cmds.h"

namespace {

using cli::CmdApp;

class Factory : public testing::Test {
 protected:
  void SetUp() override { home_.Load(R"({"AccessToken":"bearer stored"})"); }
  unit_test::CfHome home_;
  std::ostringstream out_;
};

TEST_F(Factory, BuildsTheFamilyThatTheCommandTypeNames) {
  CmdApp mode{"myapp", "mode", "status", {}, std::nullopt};
  auto made = cli::CreateAction(mode, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(dynamic_cast<action::ModeAction*>(made->get()), nullptr);

  CmdApp lifecycle{"myapp", "lifecycle", "start-inplace", {"extra"}, std::nullopt};
  made = cli::CreateAction(lifecycle, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(dynamic_cast<action::LifecycleAction*>(made->get()), nullptr);

  CmdApp utility{"myapp", "utilitylifecycle", "query-utility", {"a,b"}, std::nullopt};
  made = cli::CreateAction(utility, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(dynamic_cast<action::UtilityLifecycleAction*>(made->get()), nullptr);
  EXPECT_EQ(out_.str(), "");  // building prints nothing
}

TEST_F(Factory, TypeOutsideTheTableOrUnreadableTokenIsAnError) {
  for (const char* type : {"Mode", "", "lifecycle "}) {
    auto made = cli::CreateAction(CmdApp{"myapp", type, "x", {}, std::nullopt}, "r", out_);
    ASSERT_FALSE(made.ok()) << type;
    EXPECT_EQ(made.error().message(),
              std::string("Can not find the target command type ") + type + ".");
  }
  home_.Load("{}");
  auto made = cli::CreateAction(CmdApp{"myapp", "mode", "status", {}, std::nullopt}, "r", out_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(),
            "The string value that matches key = AccessToken cannot be found.");
}

// Every row stands on its own: a command added to the table reaches the host's listing and a
// family of the factory without a second edit anywhere.
TEST_F(Factory, EveryCommandRowIsListedOnceAndReachesAFamily) {
  const auto rows = cli::CommandRows();
  std::set<std::size_t> places;
  std::set<std::string_view> names;
  for (const cli::CommandRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(places.insert(row.hostPosition).second) << "listed twice at " << row.hostPosition;
    EXPECT_LT(row.hostPosition, rows.size());
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_GE(row.leastArgs, 1u);  // the application name
    EXPECT_TRUE(row.hostUsage.starts_with("cf " + std::string(row.name) + " "));
    auto made = cli::CreateAction(
        CmdApp{"myapp", std::string(row.type), std::string(row.name), {"a", "b"}, std::nullopt},
        "r", out_);
    if (!made.ok()) {
      EXPECT_EQ(made.error().message().find("Can not find the target command type"),
                std::string::npos)
          << made.error().message();
    }
  }
  EXPECT_EQ(rows.size(), 15u);
}

}  // namespace
