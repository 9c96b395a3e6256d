// start-inplace, stop-inplace and restart-inplace of the real plug-in, run through the
// sandbox host against the platform stand-in and its container agent: the dev-mode gate,
// the runtime check, the runtime action, and the status report after it. What the user
// sees, the exit status, and what the Cloud Controller and the agent received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "harness.h"
#include "platform.h"

namespace {

using e2e::Lines;
using e2e::Platform;
using e2e::PlatformApp;
using e2e::ScriptedReply;

using e2e::kErrorLine;
using e2e::kHealth;
using e2e::kHealthPath;
using e2e::kLookUp;
using e2e::kMarker;
using e2e::kRuntimeAction;
using e2e::kRuntimeActionPath;
using e2e::kSummary;

// What a test needs to know about one command: it runs the name, expects the heading at the start
// of the output, and looks for the word in the agent's request body, in the recorded actions and
// in the trace.
struct Command {
  std::string name;     // on the command line
  std::string heading;  // printed first
  std::string word;     // what the agent is asked to do
};

// The headings spell the word differently for start.
const Command kStart = {"start-inplace",
                        "In-place starting the runtime of app myapp in org org / space dev...\n",
                        "start"};
const Command kStop = {"stop-inplace",
                       "Inplace stopping the runtime of app myapp in org org / space dev...\n",
                       "stop"};
const Command kRestart = {"restart-inplace",
                          "Inplace restarting the runtime of app myapp in org org / space dev...\n",
                          "restart"};

// The entry's lookups, then the gate's: the app again, its status and its mode.
const Lines kThroughTheGate = {kLookUp, kSummary, kLookUp, kSummary, kMarker};

// The sentence that closes a status report, compared exactly; the one for a stopped runtime brings
// a note with it.
const std::string kRunning = "The application is started in dev mode, and the runtime is running\n";
const std::string kStoppedWithNote =
    "The application is started in dev mode, and the runtime is stopped\n"
    "\nNote the application is not available in this situation.\n";

// Takes head by value, so the shared kThroughTheGate can be passed and stays as it is.
Lines concat(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class Lifecycle : public e2e::ActionsTest {
 protected:
  // The address as the plug-in writes it to its trace. It starts with https in both tests that use
  // it, for the default agent and for the one with agentTls set.
  static std::string url(const Platform& platform) {
    return "https://" + platform.AgentRoute("myapp") + kRuntimeActionPath;
  }
};

TEST_F(Lifecycle, ActionGoesToTheAgentAndEndsWithTheReport) {
  struct Case {
    std::string name;
    Command command;
    std::string runtime;  // before
    std::string report;   // the status report's sentence after the action
  };
  // Restart appears with both runtime states, because it acts in either one. Start and stop act
  // only from the opposite state; the next test covers the other half.
  const std::vector<Case> cases = {
      {"StartAStoppedRuntime", kStart, "stopped", kRunning},
      {"StopARunningRuntime", kStop, "running", kStoppedWithNote},
      {"RestartARunningRuntime", kRestart, "running", kRunning},
      {"RestartAStoppedRuntime", kRestart, "stopped", kRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case, so its request lists and recorded actions start empty.
    Platform platform(State(App("STARTED", "dev", c.runtime)));
    Run run = Plugin(platform, {c.command.name, "myapp"});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, c.command.heading + "OK\n\n" + StatusHeading() + c.report);
    EXPECT_TRUE(run.Changes().empty());
    // Eleven calls: five through the gate, the health check that decides whether to act, the
    // action, and then four for the report, which looks everything up anew instead of reusing
    // earlier answers.
    EXPECT_EQ(Calls(platform), concat(kThroughTheGate, {kHealth, kRuntimeAction, kLookUp, kSummary,
                                                        kMarker, kHealth}));

    // The agent sees three of those calls, health, action and health, so the action is the one in
    // the middle.
    const auto agent = platform.AgentRequests("g-1");
    ASSERT_EQ(agent.size(), 3u);
    const auto& post = agent[1];
    // Compared as text, including the space after the colon: {"action": "stop"} for a stop. The
    // request carries no Content-Type header at all.
    EXPECT_EQ(post.body, R"({"action": ")" + c.command.word + R"("})");
    EXPECT_EQ(post.Header("Content-Type"), Lines{}) << post.headers.dump();
    // The platform's own record of the actions carried out, which proves that the request took
    // effect and was not merely sent.
    EXPECT_EQ(platform.AppState("myapp")["runtimeActions"],
              nlohmann::json::array({c.command.word}));

    EXPECT_TRUE(run.Traced("The lifecycle url is :" + url(platform) + "\n")) << run.trace;
    EXPECT_TRUE(run.Traced("The application " + c.command.word + " is successful\r\n"))
        << run.trace;
    EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace;
  }
}

TEST_F(Lifecycle, RuntimeAlreadyInTheAskedStateIsLeftAlone) {
  struct Case {
    Command command;
    std::string runtime;
    std::string told;
  };
  const std::vector<Case> cases = {
      {kStart, "running", "The runtime is already running\n"},
      {kStop, "stopped", "The runtime is already stopped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.name);
    Platform platform(State(App("STARTED", "dev", c.runtime)));
    Run run = Plugin(platform, {c.command.name, "myapp"});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, c.command.heading + c.told);
    // The health check is the last call: no action is sent and no status report follows, so the
    // output ends with the one sentence.
    EXPECT_EQ(Calls(platform), concat(kThroughTheGate, {kHealth}));
    EXPECT_EQ(platform.AppState("myapp")["runtimeActions"], nlohmann::json::array());
    EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace;
  }
}

// The gate refuses before anything reaches the agent, and the refusal is no failure.
TEST_F(Lifecycle, GateRefusesStoppedAppsAndNormalMode) {
  // The user and the trace get different wording for the same refusal, so both are kept here.
  struct Refusal {
    std::string name;
    PlatformApp app;
    std::string told;
    std::string explained;  // in the trace
    Lines calls;
  };
  // A stopped app is refused after its summary, before its mode is read, so kMarker is missing
  // from its calls. Normal mode can only be told by that last lookup, so all five are made.
  const std::vector<Refusal> refusals = {
      {"AppStopped",
       App("STOPPED", "dev"),
       "The app is stopped, please start the application and switch to dev mode first\n",
       "The app is stopped, please start the application in dev mode first\n",
       {kLookUp, kSummary, kLookUp, kSummary}},
      {"NormalMode", App("STARTED", "normal"), "Please switch the application to dev mode first.\n",
       "The app is in normal mode, need to switch the application to dev mode first\n",
       kThroughTheGate},
  };
  for (const auto& refusal : refusals) {
    // Both refusals are the same for each command, apart from the heading: six runs in all.
    for (const auto& command : {kStart, kStop, kRestart}) {
      SCOPED_TRACE(refusal.name + " " + command.name);
      Platform platform(State(refusal.app));
      Run run = Plugin(platform, {command.name, "myapp"});
      EXPECT_EQ(run.outcome.status, 0);
      EXPECT_EQ(run.outcome.out, command.heading + refusal.told);
      EXPECT_EQ(Calls(platform), refusal.calls);
      EXPECT_TRUE(run.Traced(refusal.explained)) << run.trace;
      EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace;
    }
  }
}

TEST_F(Lifecycle, ColoursMarkNamesOkAndTheGatesWords) {
  using e2e::Entity;
  // Shared by the command's heading and the report's, which name the org and the space in the same
  // colours.
  const std::string where = " in org " + Entity("org") + " / space " + Entity("dev") + "...\n";
  {
    Platform platform(State(App("STARTED", "dev", "running")));
    // The stop passes through the most coloured parts: names and state words as entities, OK as a
    // success, and the note's "is not available" as a warning.
    Run run = Plugin(platform, {"stop-inplace", "myapp"}, {{"CF_COLOR", "true"}});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out,
              "Inplace stopping the runtime of app " + Entity("myapp") + where +
                  e2e::Success("OK") + "\n\nShowing status of app " + Entity("myapp") + where +
                  "The application is " + Entity("started") + " in " + Entity("dev") +
                  " mode, and the runtime is " + Entity("stopped") + "\n\nNote the application " +
                  e2e::Warning("is not available") + " in this situation.\n");
  }
  {
    // The refusals colour only the state and the mode to switch to; the sentence around them stays
    // plain.
    Platform platform(State(App("STOPPED", "dev")));
    Run run = Plugin(platform, {"start-inplace", "myapp"}, {{"CF_COLOR", "true"}});
    EXPECT_EQ(run.outcome.out, "In-place starting the runtime of app " + Entity("myapp") + where +
                                   "The app is " + Entity("stopped") +
                                   ", please start the application and switch to " + Entity("dev") +
                                   " mode first\n");
  }
  {
    Platform platform(State(App("STARTED", "normal")));
    Run run = Plugin(platform, {"restart-inplace", "myapp"}, {{"CF_COLOR", "true"}});
    EXPECT_EQ(run.outcome.out, "Inplace restarting the runtime of app " + Entity("myapp") + where +
                                   "Please switch the application to " + Entity("dev") +
                                   " mode first.\n");
  }
}

// An agent that does not carry the action out fails the run with its reply as the error;
// nothing is retried and no report follows.
TEST_F(Lifecycle, AgentRefusalFailsTheRun) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // A JSON object is shown the way Go prints a map, with its keys sorted: error comes before pid.
  // A body that is not JSON is shown as it came.
  const std::vector<Case> cases = {
      {"JsonObject", 500, R"({"error":"runtime is busy","pid":4242})",
       "map[error:runtime is busy pid:4242]"},
      {"PlainText", 502, "Bad Gateway", "Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply stands in only for the POST of the action. The health check still says
    // "running", so the run gets as far as the action before it fails.
    Platform platform(State(
        App("STARTED", "dev", "running"),
        {{.method = "POST", .path = kRuntimeActionPath, .status = c.status, .body = c.body}}));
    // Without a value for CF_TRACE the user sees only that the run failed and the hint; the
    // agent's reply is not shown.
    Run quiet = Plugin(platform, {"restart-inplace", "myapp"}, {{"CF_TRACE", std::nullopt}});
    EXPECT_EQ(quiet.outcome.status, 1);
    EXPECT_EQ(quiet.outcome.out, kRestart.heading + "Failed\n" + e2e::kHint);

    // With CF_TRACE set to true the trace is mixed into the standard output. The heading is
    // therefore only searched for, while the end of the output is still compared exactly.
    Run traced = Plugin(platform, {"restart-inplace", "myapp"}, {{"CF_TRACE", "true"}});
    EXPECT_EQ(traced.outcome.status, 1);
    EXPECT_NE(traced.outcome.out.find(kRestart.heading), std::string::npos) << traced.outcome.out;
    EXPECT_TRUE(traced.outcome.out.ends_with("\nFailed\n" + kErrorLine + c.error + "\n"))
        << traced.outcome.out;
    EXPECT_EQ(traced.outcome.out.find("OK\n"), std::string::npos) << traced.outcome.out;

    // Both runs use the same platform, so the sequence is expected twice. Each one stops at the
    // action: a retry would repeat it, and a report would add lookups.
    const Lines once = concat(kThroughTheGate, {kHealth, kRuntimeAction});
    EXPECT_EQ(Calls(platform), concat(once, once));
    // An action the agent refused is not recorded as carried out.
    EXPECT_EQ(platform.AppState("myapp")["runtimeActions"], nlohmann::json::array());
  }
}

// A health reply 200 says "running" only with the JSON string "true" under "running";
// anything else counts as a stopped runtime, whatever its size or shape.
TEST_F(Lifecycle, HealthRepliesOtherThanRunningCountAsStopped) {
  struct Case {
    std::string name;
    std::string body;
    bool running;
  };
  // 5 << 20 is 5,242,880 characters, used both as a body that is not JSON and as padding inside a
  // valid one.
  const std::string fiveMegabytes(5 << 20, 'x');
  // Near misses of the one accepted form: a boolean, other letter case, a nested object, a missing
  // last brace. None of them may fail the run. In the last case "running" comes after the padding,
  // so the plug-in has to read the whole body to find it.
  const std::vector<Case> cases = {
      {"RunningTrue", R"({"running": "true"})", true},
      {"RunningBoolean", R"({"running": true})", false},
      {"RunningUpperCase", R"({"running": "TRUE"})", false},
      {"RunningFalse", R"({"running": "false"})", false},
      {"RunningNested", R"({"running": {"running": "true"}})", false},
      {"EmptyObject", "{}", false},
      {"JsonString", R"("true")", false},
      {"JsonNull", "null", false},
      {"Empty", "", false},
      {"NotJson", "<html>running</html>", false},
      {"Truncated", R"({"running": "true")", false},
      {"NestedDeeply", std::string(100000, '['), false},
      {"FiveMegabytesNotJson", fiveMegabytes, false},
      {"FiveMegabytesRunning", R"({"pad": ")" + fiveMegabytes + R"(", "running": "true"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app itself is set to "running", so a runtime reported as stopped can only come from the
    // scripted body.
    Platform platform(
        State(App("STARTED", "dev", "running"), {{.path = kHealthPath, .body = c.body}}));
    // Stop tells the two readings apart: a runtime taken as running gets the action, one taken as
    // stopped gets only a sentence.
    Run run = Plugin(platform, {"stop-inplace", "myapp"});
    EXPECT_EQ(run.outcome.status, 0);
    // The report after the stop sees the same scripted reply.
    EXPECT_EQ(run.outcome.out,
              kStop.heading + (c.running ? "OK\n\n" + StatusHeading() + kRunning
                                         : std::string("The runtime is already stopped\n")));
    EXPECT_EQ(Count(Calls(platform), kRuntimeAction), c.running ? 1u : 0u);
    // The trace is cut to 2000 characters in the message, since the bodies here can be megabytes
    // long.
    EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace.substr(0, 2000);
  }
}

TEST_F(Lifecycle, AgentOverHttpsIsVerifiedWithTheTrustedRoots) {
  PlatformApp app = App("STARTED", "dev", "running");
  app.agentTls = true;
  Platform platform(State(app));
  // With agentTls the route names localhost, where the plain route used elsewhere in the tests
  // starts with 127.0.0.1. The rest of the test relies on the TLS route.
  ASSERT_TRUE(platform.AgentRoute("myapp").starts_with("localhost:"));

  // SSL_CERT_FILE names the platform's CA file as the source of trusted roots, so the agent's
  // certificate verifies and the restart goes through as it does without TLS.
  Run trusted = Plugin(platform, {"restart-inplace", "myapp"},
                       {{"SSL_CERT_FILE", platform.caFile().string()}});
  EXPECT_EQ(trusted.outcome.status, 0);
  EXPECT_EQ(trusted.outcome.out, kRestart.heading + "OK\n\n" + StatusHeading() + kRunning);
  EXPECT_EQ(platform.AppState("myapp")["runtimeActions"], nlohmann::json::array({"restart"}));
  EXPECT_TRUE(trusted.Traced("The lifecycle url is :" + url(platform) + "\n")) << trusted.trace;

  // Counted between the two runs. The number must not change in the second, because a failed
  // verification ends the connection before any request is sent.
  const std::size_t agentRequests = platform.AgentRequests().size();
  // The same command without SSL_CERT_FILE: the platform's CA is not among the trusted roots.
  Run untrusted = Plugin(platform, {"restart-inplace", "myapp"});
  EXPECT_EQ(untrusted.outcome.status, 1);
  // The output ends at "Failed", with no hint after it, unlike the run without CF_TRACE in
  // AgentRefusalFailsTheRun.
  EXPECT_EQ(untrusted.outcome.out, kRestart.heading + "Failed\n");
  EXPECT_EQ(platform.AgentRequests().size(), agentRequests);
  auto error = untrusted.trace.find(kErrorLine);
  ASSERT_NE(error, std::string::npos) << untrusted.trace;
  // Searches from the error line on, so that a mention of certificates earlier in the trace does
  // not count.
  EXPECT_NE(untrusted.trace.find("certificate", error), std::string::npos) << untrusted.trace;
  // Still the single restart of the first run: the second changed nothing.
  EXPECT_EQ(platform.AppState("myapp")["runtimeActions"], nlohmann::json::array({"restart"}));
}

}  // namespace
