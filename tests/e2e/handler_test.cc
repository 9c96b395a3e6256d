// invoke-handler and apply-increment of the real plug-in, run through the sandbox host
// against the platform stand-in and its container agent: the dev-mode gate and the runtime
// check before the request, what the user sees, the exit status, and what the agent
// received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions_fixture.h"

namespace {

using e2e::Entity;
using e2e::kHealth;
using e2e::Lines;
using e2e::Platform;
using e2e::PlatformState;
using e2e::ScriptedReply;

// Ends in a slash because the tests append the handler's name as one escaped path segment. Both
// PUT paths here are under v2, while the health reply scripted further down is under v1.
const std::string kHandler = "/VKOAGENT/v2/management/runtime/handler/";
const std::string kIncrement = "/VKOAGENT/v2/management/runtime/applyincrementalchange";
const std::string kInvokeHeading =
    "Invoking the handler reload in app myapp container, org org / space dev...\n";
const std::string kApplyHeading =
    "Apply incremental change in app myapp container, org org / space dev...\n";

class Handler : public e2e::ActionsTest {
 protected:
  // myapp in the targeted space s-1, started, in dev mode, its runtime running, with an
  // agent that can invoke "reload" and "a/b?c".
  static PlatformState State() {
    auto app = App("STARTED", "dev");
    app.handlers = {"reload", "a/b?c"};
    // The qualified name is needed: this State() hides the base class's function, so an
    // unqualified State(app) would not compile.
    return ActionsTest::State(app);
  }
};

// The whole accepted path in one run. Output and agent calls are compared for equality, so an
// extra line, a second PUT or a PUT sent ahead of the health probe fails the test just as a
// missing one does.
TEST_F(Handler, InvokesTheNamedHandler) {
  Platform platform(State());
  Run run = Plugin(platform, {"invoke-handler", "myapp", "reload"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out, kInvokeHeading + "OK\n\n");
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(AgentCalls(platform), (Lines{kHealth, "PUT " + kHandler + "reload"}));
  EXPECT_EQ(platform.AppState("myapp")["handlerCalls"], nlohmann::json::array({"reload"}));
  // The route is asked of this Platform rather than spelled out, since the traced address has to
  // name the agent that this very instance serves.
  const std::string route = platform.AgentRoute("myapp");
  EXPECT_TRUE(run.Traced("The invoke handler url is :https://" + route + kHandler + "reload\n"))
      << run.trace;
  EXPECT_TRUE(run.Traced("The handler reload is invoked successfully\r\n")) << run.trace;
  // Besides the entry's lookups, the gate looked the app up again and probed it.
  EXPECT_EQ(platform.Requests().size() - platform.AgentRequests().size(), 5u);
}

// With "other" and "reload" after the application, the last one wins: "other" appears neither in
// the heading nor in the path. Only the final agent call is checked, as InvokesTheNamedHandler
// already covers the sequence.
TEST_F(Handler, HandlerIsTheLastArgumentAfterTheApplication) {
  Platform platform(State());
  Run run = Plugin(platform, {"invoke-handler", "myapp", "other", "reload"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out, kInvokeHeading + "OK\n\n");
  EXPECT_EQ(AgentCalls(platform).back(), "PUT " + kHandler + "reload");
}

// The surplus argument changes nothing: heading and path are those of a plain apply-increment, and
// the agent counts exactly one change.
TEST_F(Handler, AppliesTheIncrementalChange) {
  Platform platform(State());
  Run run = Plugin(platform, {"apply-increment", "myapp", "ignored"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out, kApplyHeading + "OK\n\n");
  EXPECT_EQ(AgentCalls(platform), (Lines{kHealth, "PUT " + kIncrement}));
  EXPECT_EQ(platform.AppState("myapp")["incrementalChanges"], 1);
  EXPECT_TRUE(run.Traced("The apply incremental change's url is :https://" +
                         platform.AgentRoute("myapp") + kIncrement + "\n"));
  EXPECT_TRUE(run.Traced("Apply incremental change successfully\r\n"));
}

// With CF_COLOR set to true only the names and OK carry escape sequences; the words between them
// stay plain, and the reset comes before the line break.
TEST_F(Handler, ColoursMarkNamesAndOk) {
  Platform platform(State());
  Run run = Plugin(platform, {"invoke-handler", "myapp", "reload"}, {{"CF_COLOR", "true"}});
  EXPECT_EQ(run.outcome.out, "Invoking the handler " + Entity("reload") + " in app " +
                                 Entity("myapp") + " container, org " + Entity("org") +
                                 " / space " + Entity("dev") + "...\n\x1b[1;32mOK\x1b[0m\n\n");
  run = Plugin(platform, {"apply-increment", "myapp"}, {{"CF_COLOR", "true"}});
  EXPECT_EQ(run.outcome.out, "Apply incremental change in app " + Entity("myapp") +
                                 " container, org " + Entity("org") + " / space " + Entity("dev") +
                                 "...\n\x1b[1;32mOK\x1b[0m\n\n");
}

// A refusal by the gate ends with status 0, and the explanation follows the heading with neither
// an OK nor a Failed line. Both commands pass through the same gate, so each case runs both.
TEST_F(Handler, RefusalsSendNothingAndAreNoFailure) {
  struct Case {
    std::string label;
    std::string state, mode, runtime;
    std::string told;
    // Counts one command only; the loop doubles it before comparing.
    Lines calls;  // what the agent received
    std::string traced;
  };
  // Each case spoils one of state, mode and runtime and leaves the other two acceptable, so the
  // message shows which check refused. App state and mode are judged without contacting the agent,
  // hence the empty call lists; a stopped runtime is learned only from the health probe, hence one
  // call.
  const std::vector<Case> cases = {
      {"stopped app",
       "STOPPED",
       "dev",
       "running",
       "The app is stopped, please start the application and switch to dev mode first\n",
       {},
       "The app is stopped, please start the application in dev mode first\n"},
      {"normal mode",
       "STARTED",
       "normal",
       "running",
       "Please switch the application to dev mode first.\n",
       {},
       "The app is in normal mode, need to switch the application to dev mode first\n"},
      {"stopped runtime",
       "STARTED",
       "dev",
       "stopped",
       "The runtime is already stopped\n",
       {kHealth},
       "Successfully get the response from"},
  };
  for (const auto& c : cases) {
    PlatformState state = State();
    state.apps[0].state = c.state;
    state.apps[0].mode = c.mode;
    state.apps[0].runtime = c.runtime;
    Platform platform(state);
    for (const auto& [args, heading] :
         {std::pair{Lines{"invoke-handler", "myapp", "reload"}, kInvokeHeading},
          std::pair{Lines{"apply-increment", "myapp"}, kApplyHeading}}) {
      SCOPED_TRACE(c.label + ": " + args[0]);
      Run run = Plugin(platform, args);
      EXPECT_EQ(run.outcome.status, 0);
      EXPECT_EQ(run.outcome.out, heading + c.told);
      EXPECT_TRUE(run.Traced(c.traced)) << run.trace;
    }
    // Both commands ran against one Platform, so its log holds the calls of two runs: two health
    // probes for the stopped runtime, none for the other cases.
    Lines twice = c.calls;
    twice.insert(twice.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(AgentCalls(platform), twice) << c.label;
    EXPECT_EQ(platform.AppState("myapp")["handlerCalls"], nlohmann::json::array()) << c.label;
    EXPECT_EQ(platform.AppState("myapp")["incrementalChanges"], 0) << c.label;
  }
}

TEST_F(Handler, FailedRepliesBecomeTheErrorOfTheRun) {
  struct Case {
    std::string label;
    Lines args;
    std::optional<ScriptedReply> reply;
    std::string heading;
    std::string error;  // as the trace shows it
    Lines calls;
  };
  const std::vector<Case> cases = {
      {"unknown handler: the agent's plain-text 404",
       {"invoke-handler", "myapp", "nosuch"},
       std::nullopt,
       "Invoking the handler nosuch in app myapp container, org org / space dev...\n",
       "handler nosuch not found",
       {kHealth, "PUT " + kHandler + "nosuch"}},
      {"JSON error",
       {"apply-increment", "myapp"},
       ScriptedReply{"PUT", kIncrement, 500, {}, R"({"error":"disk full","code":28})"},
       kApplyHeading,
       "map[code:28 error:disk full]",
       {kHealth, "PUT " + kIncrement}},
      {"empty body still fails",
       {"invoke-handler", "myapp", "reload"},
       ScriptedReply{"PUT", kHandler + "reload", 404},
       kInvokeHeading,
       "",
       {kHealth, "PUT " + kHandler + "reload"}},
      {"health probe fails: no PUT",
       {"apply-increment", "myapp"},
       ScriptedReply{"GET", e2e::kHealthPath, 503, {}, "try later"},
       kApplyHeading,
       "error when retrieving runtime status: try later",
       {kHealth}},
  };
  ExpectAgentFailures(State(), cases, [](const Case& c, const Platform& platform) {
    EXPECT_EQ(AgentCalls(platform), c.calls);
  });
}

// Status 200 is not enough for success: when the body breaks off, the run has to fail and must not
// trace the success message.
TEST_F(Handler, ReplyCutShortFails) {
  PlatformState state = State();
  state.script = {ScriptedReply{"PUT", kIncrement, 200, {}, "0123456789", 0, 2}};
  Platform platform(state);
  Run run = Plugin(platform, {"apply-increment", "myapp"});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, kApplyHeading + "Failed\n");
  EXPECT_FALSE(run.Traced("Apply incremental change successfully"));
}

// The slash and the question mark must travel as %2F and %3F. Sent raw, the slash would split the
// name into two segments and the question mark would start a query, leaving "a/b" as the path. The
// user still reads the raw name, and the agent gets it back decoded.
TEST_F(Handler, HandlerNameStaysOneSegment) {
  Platform platform(State());
  Run run = Plugin(platform, {"invoke-handler", "myapp", "a/b?c"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out,
            "Invoking the handler a/b?c in app myapp container, org org / space dev...\nOK\n\n");
  EXPECT_EQ(AgentCalls(platform), (Lines{kHealth, "PUT " + kHandler + "a%2Fb%3Fc"}));
  EXPECT_EQ(platform.AppState("myapp")["handlerCalls"], nlohmann::json::array({"a/b?c"}));
}

// Escaping cannot help here, because dots are not escaped and URL handling resolves such segments:
// "handler/.." would address the parent path. The name is therefore rejected outright, after the
// heading but before any request to the agent.
TEST_F(Handler, DotSegmentNamesAreRefusedBeforeTheGate) {
  Platform platform(State());
  // Declared as std::string, not auto: the elements are string literals, and adding a literal to a
  // char pointer below would not compile.
  for (const std::string name : {"..", "."}) {
    SCOPED_TRACE(name);
    Run run = Plugin(platform, {"invoke-handler", "myapp", name});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, "Invoking the handler " + name +
                                   " in app myapp container, org org / space dev...\nFailed\n");
    EXPECT_TRUE(
        run.Traced("The following error occured: The handler name '" + name + "' is not allowed\n"))
        << run.trace;
  }
  EXPECT_EQ(AgentCalls(platform), Lines{});
  // Only the entry's own lookups reached the Cloud Controller: the gate did not run.
  EXPECT_EQ(platform.Requests().size(), 4u);
}

}  // namespace
