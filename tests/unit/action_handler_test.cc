#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/applyIncrementAction.h"
#include "action/invokehandleraction.h"
#include "cf_home.h"
#include "host/plugin.h"
#include "resource/runscope.h"
#include "scripted_http.h"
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

// The host's side of the access check: "oauth-token" succeeds and the token stays the one
// of the configuration.
class TokenHost final : public host::CliConnection {
 public:
  base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>& args) override {
    calls.push_back(args);
    return std::vector<std::string>{};
  }
  std::vector<std::vector<std::string>> calls;
};

// The requests of the dev-mode gate and the runtime's probe, for the application myapp
// (GUID G) in the space g of the API https://api.example.com, on the route r.example.com.
constexpr const char* kAppLookup =
    "GET https://api.example.com/v2/spaces/g/apps?q=name%3Amyapp&inline-relations-depth=1";
constexpr const char* kAppSummary = "GET https://api.example.com/v2/apps/G/summary";
constexpr const char* kModeMarker =
    "GET https://api.example.com/v2/apps/G/instances/0/files/app/.app-management/bin/proxy.pid";
constexpr const char* kRuntimeHealth =
    "GET https://r.example.com/VKOAGENT/v1/management/runtime/health";
constexpr const char* kInvoke =
    "PUT https://r.example.com/VKOAGENT/v2/management/runtime/handler/re%20load";
constexpr const char* kFound = R"({"resources":[{"metadata":{"guid":"G"}}]})";

// A handler invoked past the gate, its replies scripted: what is printed and sent for each
// answer of the probes and of the agent.
class InvokeHandlerPastTheGate : public RuntimeChangeAction {
 protected:
  void SetUp() override {
    RuntimeChangeAction::SetUp();
    WriteConfig(
        R"({"Target":"https://api.example.com","AccessToken":"bearer t",)"
        R"("OrganizationFields":{"GUID":"og","Name":"o"},"SpaceFields":{"GUID":"g","Name":"s","AllowSSH":false}})");
  }

  base::Status Invoke() {
    action::InvokeHandlerAction invoke(
        Params("invoke-handler", {"r.example.com", "re load", "myapp"}), out);
    return invoke.Do();
  }

  static constexpr const char* kHeading =
      "Invoking the handler re load in app myapp container, org o / space s...\n";
  TokenHost host_;
  const resource::RunScope run_{{.connection = &host_}};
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
    out.str("");
    unit_test::ScriptedHttp script;
    script.Reply(200, kFound)
        .Reply(200, R"({"state":"STARTED"})")
        .Reply(200, "")
        .Reply(200, R"({"running":"true"})")
        .Reply(c.status, c.body);
    base::Status status = Invoke();
    EXPECT_EQ(out.str(), std::string(kHeading) + c.printed);
    ASSERT_EQ(status.ok(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_FALSE(status.error().told());
    }
    EXPECT_EQ(script.Lines(),
              (Names{kAppLookup, kAppSummary, kModeMarker, kRuntimeHealth, kInvoke}));
    for (const auto& sent : script.sent())
      EXPECT_EQ(sent.Header("Authorization"), "bearer t") << sent.url;
    EXPECT_EQ(script.sent().back().body, std::optional<std::string>(""));  // PUT: Content-Length 0
  }
  EXPECT_EQ(host_.calls, (std::vector<Names>(4, Names{"oauth-token"})));
}

TEST_F(InvokeHandlerPastTheGate, TheGateStopsBeforeTheAgentIsAsked) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> replies;
    const char* printed;  // after the heading
    Names sent;
  } cases[] = {
      {"stopped application",
       {{200, kFound}, {200, R"({"state":"STOPPED"})"}},
       "The app is stopped, please start the application and switch to dev mode first\n",
       {kAppLookup, kAppSummary}},
      {"normal mode",
       {{200, kFound}, {200, R"({"state":"STARTED"})"}, {404, "not found"}},
       "Please switch the application to dev mode first.\n",
       {kAppLookup, kAppSummary, kModeMarker}},
      {"runtime already stopped",
       {{200, kFound}, {200, R"({"state":"STARTED"})"}, {200, ""}, {200, R"({"running":"x"})"}},
       "The runtime is already stopped\n",
       {kAppLookup, kAppSummary, kModeMarker, kRuntimeHealth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    unit_test::ScriptedHttp script;
    for (const auto& [status, body] : c.replies)
      script.Reply(status, body);
    base::Status status = Invoke();
    EXPECT_TRUE(status.ok()) << status.error().message();  // a refusal is no failure
    EXPECT_EQ(out.str(), std::string(kHeading) + c.printed);
    EXPECT_EQ(script.Lines(), c.sent);
    EXPECT_EQ(script.Unused(), 0u);
  }
}

TEST_F(InvokeHandlerPastTheGate, AProbesFailureEndsTheRunUnchanged) {
  unit_test::ScriptedHttp http;
  http.Reply(200, kFound).Reply(503, R"({"description":"down"})");
  base::Status status = Invoke();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "error when retrieving app status: map[description:down]");
  EXPECT_EQ(out.str(), kHeading);

  out.str("");
  http.Reply(200, kFound)
      .Reply(200, R"({"state":"STARTED"})")
      .Reply(200, "")
      .Fail("Get \"x\": EOF");
  status = Invoke();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Get \"x\": EOF");
  EXPECT_EQ(http.Lines().back(), kRuntimeHealth);
}

}  // namespace
