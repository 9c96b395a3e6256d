#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/applyIncrementAction.h"
#include "action/invokehandleraction.h"
#include "cf_home.h"
#include "fake_run.h"
#include "host/plugin.h"
#include "resource/config.h"
#include "resource/runscope.h"
#include "terminal/color.h"

namespace {

using Names = std::vector<std::string>;

// The actions run against a host configuration of their own and no host connection: a
// run that gets as far as the dev-mode gate fails in its application lookup.
class RuntimeChangeAction : public testing::Test {
 protected:
  void SetUp() override {
    terminal::InitColorSupport("false", false);
    WriteConfig(
        R"({"Target":"http://127.0.0.1:1","AccessToken":"bearer t",)"
        R"("OrganizationFields":{"GUID":"og","Name":"o"},"SpaceFields":{"GUID":"g","Name":"s","AllowSSH":false}})");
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

// Percent-encoding leaves dots alone, and "." and ".." have a meaning of their own as URL path
// segments, so such a name could end up at another address. Validate() lets them through; it is
// Do() that refuses them, after the heading.
TEST_F(RuntimeChangeAction, DotSegmentHandlerNamesAreRefusedBeforeTheGate) {
  for (const std::string name : {".", ".."}) {
    out.str("");
    action::InvokeHandlerAction invoke(Params("invoke-handler", {"r.example.com", name, "myapp"}),
                                       out);
    EXPECT_TRUE(invoke.Validate().ok());
    base::Status status = invoke.Do();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "The handler name '" + name + "' is not allowed");
    EXPECT_EQ(out.str(),
              "Invoking the handler " + name + " in app myapp container, org o / space s...\n");
  }
}

// Do() fails at the gate, yet the heading is already there, with each name coloured separately.
// The slash in "a/b" is no reason to refuse a handler name.
TEST_F(RuntimeChangeAction, HeadingsComeBeforeTheGate) {
  terminal::InitColorSupport("true", false);
  action::InvokeHandlerAction invoke(Params("invoke-handler", {"r.example.com", "a/b", "myapp"}),
                                     out);
  EXPECT_FALSE(invoke.Do().ok());  // the gate has no host to ask
  EXPECT_EQ(out.str(),
            "Invoking the handler \x1b[1;36ma/b\x1b[0m in app \x1b[1;36mmyapp\x1b[0m container, "
            "org \x1b[1;36mo\x1b[0m / space \x1b[1;36ms\x1b[0m...\n");

  out.str("");
  // This action has no handler name: the extra element "ignored" appears nowhere in its heading.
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
       {R"({"SpaceFields":{"Name":"s"}})", R"({"OrganizationFields":{"GUID":"og","Name":"o"}})"}) {
    WriteConfig(config);
    out.str("");
    action::InvokeHandlerAction invoke(Params("invoke-handler", {"r", "h", "myapp"}), out);
    EXPECT_FALSE(invoke.Do().ok()) << config;
    action::ApplyIncrementAction apply(Params("apply-increment", {"r", "myapp"}), out);
    EXPECT_FALSE(apply.Do().ok()) << config;
    EXPECT_EQ(out.str(), "") << config;
  }
}

// A handler invoked past the gate on the fake platform: what is printed and sent for each
// answer of the probes and of the agent.
const std::string kInvoke = "PUT /VKOAGENT/v2/management/runtime/handler/re%20load";

class InvokeHandlerPastTheGate : public unit_test::FakeRunTest {
 protected:
  base::Status Invoke() {
    action::InvokeHandlerAction invoke(
        unit_test::FakeRun::Params("invoke-handler", "invokehandler", {"re load"}), out);
    return invoke.Do();
  }

  static constexpr const char* kHeading =
      "Invoking the handler re load in app myapp container, org o / space s...\n";
};

TEST_F(InvokeHandlerPastTheGate, AgentsAnswerDecidesWhatIsPrinted) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* printed;  // after the heading
    const char* error;    // nullptr: success
  } cases[] = {
      {"200", 200, "", "OK\n\n", nullptr},
      {"JSON error body", 500, R"({"code":"busy","retry":2})", "", "map[code:busy retry:2]"},
      {"text error body", 409, "the runtime is restarting", "", "the runtime is restarting"},
      // An empty body is still a failure, with nothing to say.
      {"empty error body", 502, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.On(kInvoke, c.status, c.body);
    base::Status status = Invoke();
    EXPECT_EQ(out.str(), std::string(kHeading) + c.printed);
    ASSERT_EQ(status.ok(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_FALSE(status.error().told());
    }
    EXPECT_EQ(run->platform.Keys(), (Names{unit_test::kLookup, unit_test::kSummary,
                                           unit_test::kMarker, unit_test::kHealth, kInvoke}));
    for (const auto& sent : run->platform.sent())
      EXPECT_EQ(sent.Header("Authorization"), "bearer t") << sent.url;
    EXPECT_EQ(run->platform.sent().back().body,
              std::optional<std::string>(""));  // PUT: Content-Length 0
    EXPECT_EQ(run->host.calls, (std::vector<Names>{{"oauth-token"}}));
  }
}

TEST_F(InvokeHandlerPastTheGate, TheGateStopsBeforeTheAgentIsAsked) {
  struct Case {
    const char* name;
    unit_test::FakePlatform::App app;
    const char* printed;  // after the heading
    Names sent;
  } cases[] = {
      {"stopped application",
       {.state = "STOPPED"},
       "The app is stopped, please start the application and switch to dev mode first\n",
       {unit_test::kLookup, unit_test::kSummary}},
      {"normal mode",
       {.devMode = false},
       "Please switch the application to dev mode first.\n",
       unit_test::kGate},
      {"runtime already stopped",
       {.runtimeRunning = false},
       "The runtime is already stopped\n",
       {unit_test::kLookup, unit_test::kSummary, unit_test::kMarker, unit_test::kHealth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = c.app;
    base::Status status = Invoke();
    EXPECT_TRUE(status.ok()) << status.error().message();  // a refusal is no failure
    EXPECT_EQ(out.str(), std::string(kHeading) + c.printed);
    EXPECT_EQ(run->platform.Keys(), c.sent);
  }
}

TEST_F(InvokeHandlerPastTheGate, AProbesFailureEndsTheRunUnchanged) {
  run->platform.On(unit_test::kSummary, 503, R"({"description":"down"})");
  base::Status status = Invoke();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "error when retrieving app status: map[description:down]");
  EXPECT_EQ(out.str(), kHeading);

  Fresh();
  unit_test::FailingTransport failing(run->platform);
  failing.FailKey(unit_test::kHealth, "EOF");
  run->Through(failing);
  status = Invoke();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "Get \"https://r.example.com/VKOAGENT/v1/management/runtime/health\": EOF");
  EXPECT_EQ(run->platform.Keys().back(), unit_test::kMarker);  // the health never came through
  EXPECT_EQ(failing.Attempts(unit_test::kHealth), 1u);
}

// apply-increment passes the same runtime gate and sends its change the same way.
TEST_F(InvokeHandlerPastTheGate, ApplyIncrementSendsItsChangePastTheGate) {
  const std::string increment = "PUT /VKOAGENT/v2/management/runtime/applyincrementalchange";
  run->platform.On(increment, 200);
  action::ApplyIncrementAction apply(
      unit_test::FakeRun::Params("apply-increment", "applyincrementalchange"), out);
  base::Status status = apply.Do();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(out.str(),
            "Apply incremental change in app myapp container, org o / space s...\nOK\n\n");
  EXPECT_EQ(run->platform.Keys(), (Names{unit_test::kLookup, unit_test::kSummary,
                                         unit_test::kMarker, unit_test::kHealth, increment}));
  EXPECT_EQ(run->platform.Last(increment).body, std::optional<std::string>(""));

  Fresh();
  run->platform.app.runtimeRunning = false;
  ASSERT_TRUE(action::ApplyIncrementAction(
                  unit_test::FakeRun::Params("apply-increment", "applyincrementalchange"), out)
                  .Do()
                  .ok());
  EXPECT_EQ(out.str(),
            "Apply incremental change in app myapp container, org o / space s...\n"
            "The runtime is already stopped\n");
  EXPECT_EQ(run->platform.Count(increment), 0u);
}

}  // namespace
