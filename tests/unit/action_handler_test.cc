#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/applyIncrementAction.h"
#include "action/invokehandleraction.h"
#include "cf_home.h"
#include "resource/config.h"
#include "terminal/color.h"

namespace {

using Names = std::vector<std::string>;

TEST(HandlerArgs, NameIsTheElementBeforeTheApplication) {
  struct Case {
    Names args;
    std::string name;
  } cases[] = {
      {{"r.example.com", "reload", "myapp"}, "reload"},
      {{"r.example.com", "reload", "other", "myapp"}, "other"},
      {{"r.example.com", "myapp"}, ""},  // never the route
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((action::ActionParams{"", "", "", c.args, {}}.LastArgument()), c.name)
        << testing::PrintToString(c.args);
  }
}

// The actions run against a host configuration of their own and no host connection: a
// run that gets as far as the dev-mode gate fails in its application lookup.
class RuntimeChangeAction : public testing::Test {
 protected:
  void SetUp() override {
    terminal::InitColorSupport("false", false);
    resource::SetCliConnection(nullptr);
    WriteConfig(R"({"Target":"http://127.0.0.1:1","AccessToken":"bearer t",)"
                R"("OrganizationFields":{"Name":"o"},"SpaceFields":{"Name":"s","Guid":"g"}})");
  }
  void WriteConfig(const std::string& content) { home_.Load(content); }
  static action::ActionParams Params(const std::string& id, Names args) {
    action::ActionParams params;
    params.Id = id;
    params.Token = "bearer t";
    params.Args = std::move(args);
    return params;
  }

  std::ostringstream out;

 private:
  unit_test::CfHome home_;
};

TEST_F(RuntimeChangeAction, DotSegmentHandlerNamesAreRefusedBeforeTheGate) {
  for (const std::string name : {".", ".."}) {
    out.str("");
    action::InvokeHandlerAction invoke(Params("invoke-handler", {"r.example.com", name, "myapp"}),
                                       out);
    EXPECT_TRUE(invoke.Validate().ok());
    util::Status status = invoke.Do();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "The handler name '" + name + "' is not allowed");
    EXPECT_EQ(out.str(),
              "Invoking the handler " + name + " in app myapp container, org o / space s...\n");
  }
}

TEST_F(RuntimeChangeAction, HeadingsComeBeforeTheGate) {
  terminal::InitColorSupport("true", false);
  action::InvokeHandlerAction invoke(Params("invoke-handler", {"r.example.com", "a/b", "myapp"}),
                                     out);
  EXPECT_FALSE(invoke.Do().ok());  // the gate has no host to ask
  EXPECT_EQ(out.str(),
            "Invoking the handler \x1b[1;36ma/b\x1b[0m in app \x1b[1;36mmyapp\x1b[0m container, "
            "org \x1b[1;36mo\x1b[0m / space \x1b[1;36ms\x1b[0m...\n");

  out.str("");
  action::ApplyIncrementAction apply(
      Params("apply-increment", {"r.example.com", "ignored", "myapp"}), out);
  EXPECT_TRUE(apply.Validate().ok());
  EXPECT_FALSE(apply.Do().ok());
  EXPECT_EQ(out.str(),
            "Apply incremental change in app \x1b[1;36mmyapp\x1b[0m container, org "
            "\x1b[1;36mo\x1b[0m / space \x1b[1;36ms\x1b[0m...\n");
}

TEST_F(RuntimeChangeAction, MissingOrganisationOrSpaceEndsBeforeTheHeading) {
  for (const char* config :
       {R"({"SpaceFields":{"Name":"s"}})", R"({"OrganizationFields":{"Name":"o"}})"}) {
    WriteConfig(config);
    out.str("");
    action::InvokeHandlerAction invoke(Params("invoke-handler", {"r", "h", "myapp"}), out);
    EXPECT_FALSE(invoke.Do().ok()) << config;
    action::ApplyIncrementAction apply(Params("apply-increment", {"r", "myapp"}), out);
    EXPECT_FALSE(apply.Do().ok()) << config;
    EXPECT_EQ(out.str(), "") << config;
  }
}

}  // namespace
