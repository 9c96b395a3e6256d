// The utility commands of the real plug-in, run through the sandbox host against the
// platform stand-in and its container agent: what the user sees, the exit status, the
// requests the agent received and what they changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions_fixture.h"

namespace {

using e2e::Entity;
using e2e::Lines;
using e2e::Platform;
using e2e::PlatformState;
using e2e::ScriptedReply;

const std::string kUtilities = "/VKOAGENT/v2/management/runtime/utilities";
const std::string kNoResponse = "Could not get response from the remote application.\n";

std::string queryAllHeading() {
  return "Query the utilities of app myapp in org org / space dev...\n";
}
std::string listingAllHeading() {
  return "Getting utilities for app myapp in org org / space dev...\n";
}

class Utility : public e2e::ActionsTest {
 protected:
  // myapp in the targeted space s-1, in dev mode, with an agent (plain HTTP on its own
  // route) that knows three utilities.
  static PlatformState State() {
    auto app = App("STARTED", "dev");
    app.utilities = {{"debugger", "stopped"}, {"profiler", "running"}, {"tracer", "uninstalled"}};
    return ActionsTest::State(app);
  }

  static std::string Utilities(const Platform& platform) {
    return platform.AppState("myapp")["utilities"].dump();
  }
};

TEST_F(Utility, QueriesListWhatTheAgentReports) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"query-utility", "myapp"},
       "GET " + kUtilities,
       queryAllHeading() + "OK\n\n" + listingAllHeading() +
           "debugger      stopped\nprofiler      running\ntracer      uninstalled\n"},
      {{"query-utility", "myapp", "debugger"},
       "GET " + kUtilities + "/debugger",
       "Query the utility debugger of app myapp in org org / space dev...\nOK\n\n"
       "Getting the utility debugger for app myapp in org org / space dev...\n"
       "debugger      stopped\n"},
      // Several names: the agent reports those it knows; a trailing comma adds an empty name.
      {{"query-utility", "myapp", "tracer,nosuch,profiler,"},
       "GET " + kUtilities + "?names=tracer&names=nosuch&names=profiler&names=",
       queryAllHeading() + "OK\n\n" + listingAllHeading() +
           "profiler      running\ntracer      uninstalled\n"},
      // Only the last argument after the application counts.
      {{"query-utility", "myapp", "tracer", "profiler"},
       "GET " + kUtilities + "/profiler",
       "Query the utility profiler of app myapp in org org / space dev...\nOK\n\n"
       "Getting the utility profiler for app myapp in org org / space dev...\n"
       "profiler      running\n"},
  };
  Platform platform(State());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::size_t before = platform.AgentRequests().size();
    Run run = Plugin(platform, c.args);
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, c.out);
    EXPECT_EQ(run.outcome.err, "");
    Lines calls = AgentCalls(platform);
    ASSERT_EQ(calls.size(), before + 1);  // no gate, no health probe: one request
    EXPECT_EQ(calls.back(), c.call);
    EXPECT_NE(run.trace.find("The lifecycle url is :https://" + platform.AgentRoute("myapp") +
                             kUtilities),
              std::string::npos);
  }
  // The Cloud Controller saw only the entry's own lookups.
  EXPECT_EQ(platform.Requests().size() - platform.AgentRequests().size(), 2u * cases.size());
}

TEST_F(Utility, ChangesReachTheAgentAndSayWhatHappened) {
  struct Case {
    std::string command, name, call, out, utilities;
  };
  const std::vector<Case> cases = {
      {"start-utility", "debugger", "PUT " + kUtilities + "/debugger/start",
       "Starting the utility debugger of app myapp in org org / space dev...\n"
       "The utitly debugger of app myapp started.\n\n",
       R"({"debugger":"running","profiler":"running","tracer":"uninstalled"})"},
      {"stop-utility", "profiler", "PUT " + kUtilities + "/profiler/stop",
       "Stoping the utility profiler of app myapp in org org / space dev...\n"
       "The utitly profiler of app myapp stop.\n\n",
       R"({"debugger":"running","profiler":"stopped","tracer":"uninstalled"})"},
      {"install-utility", "tracer", "PUT " + kUtilities + "/tracer/install",
       "Install the utility tracer of app myapp in org org / space dev...\n"
       "The utitly tracer of app myapp installed.\n\n",
       R"({"debugger":"running","profiler":"stopped","tracer":"installed"})"},
      // restart shares the heading of start
      {"restart-utility", "tracer", "PUT " + kUtilities + "/tracer/restart",
       "Starting the utility tracer of app myapp in org org / space dev...\n"
       "The utitly tracer of app myapp restarted.\n\n",
       R"({"debugger":"running","profiler":"stopped","tracer":"running"})"},
      {"uninstall-utility", "debugger", "PUT " + kUtilities + "/debugger/uninstall",
       "Uninstall the utility debugger of app myapp in org org / space dev...\n"
       "The utitly debugger of app myapp uninstalled.\n\n",
       R"({"debugger":"uninstalled","profiler":"stopped","tracer":"running"})"},
  };
  Platform platform(State());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Run run = Plugin(platform, {c.command, "myapp", c.name});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, c.out);
    EXPECT_EQ(AgentCalls(platform).back(), c.call);
    EXPECT_EQ(Utilities(platform), c.utilities);
  }
  EXPECT_EQ(AgentCalls(platform).size(), cases.size());
}

TEST_F(Utility, ColoursMarkNamesAndOk) {
  Platform platform(State());
  const e2e::Env colour = {{"CF_COLOR", "true"}};
  const std::string where =
      " of app " + Entity("myapp") + " in org " + Entity("org") + " / space " + Entity("dev");

  Run run = Plugin(platform, {"query-utility", "myapp", "debugger"}, colour);
  EXPECT_EQ(run.outcome.out, "Query the utility " + Entity("debugger") + where +
                                 "...\n\x1b[1;32mOK\x1b[0m\n\nGetting the utility " +
                                 Entity("debugger") + " for app " + Entity("myapp") + " in org " +
                                 Entity("org") + " / space " + Entity("dev") + "...\n" +
                                 Entity("debugger") + "      stopped\n");

  run = Plugin(platform, {"start-utility", "myapp", "debugger"}, colour);
  EXPECT_EQ(run.outcome.out, "Starting the utility " + Entity("debugger") + where +
                                 "...\nThe utitly " + Entity("debugger") + " of app " +
                                 Entity("myapp") + " started.\n\n");
}

TEST_F(Utility, NamesStayInsideTheirSegmentOrValue) {
  PlatformState state = State();
  state.apps[0].utilities["a/b?c"] = "stopped";
  state.apps[0].utilities["x&names=y"] = "running";
  Platform platform(state);

  Run run = Plugin(platform, {"start-utility", "myapp", "a/b?c"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out,
            "Starting the utility a/b?c of app myapp in org org / space dev...\n"
            "The utitly a/b?c of app myapp started.\n\n");
  EXPECT_EQ(AgentCalls(platform).back(), "PUT " + kUtilities + "/a%2Fb%3Fc/start");
  EXPECT_EQ(platform.AppState("myapp")["utilities"]["a/b?c"], "running");

  run = Plugin(platform, {"query-utility", "myapp", "x&names=y,a b"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(AgentCalls(platform).back(), "GET " + kUtilities + "?names=x%26names%3Dy&names=a+b");
  EXPECT_EQ(run.outcome.out,
            queryAllHeading() + "OK\n\n" + listingAllHeading() + "x&names=y      running\n");

  run = Plugin(platform, {"query-utility", "myapp", "../.."});
  EXPECT_EQ(AgentCalls(platform).back(), "GET " + kUtilities + "/..%2F..");
  EXPECT_EQ(run.outcome.status, 1);  // the agent knows no such utility
}

TEST_F(Utility, DotSegmentNamesAreRefusedWithNothingSent) {
  Platform platform(State());
  struct Case {
    std::vector<std::string> args;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {{"stop-utility", "myapp", ".."},
       "Stoping the utility .. of app myapp in org org / space dev...\n"},
      {{"uninstall-utility", "myapp", "."},
       "Uninstall the utility . of app myapp in org org / space dev...\n"},
      {{"query-utility", "myapp", ".."},
       "Query the utility .. of app myapp in org org / space dev...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Run run = Plugin(platform, c.args);
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, c.heading + "Failed\n");
    EXPECT_NE(run.trace.find("The following error occured: The utility name '" + c.args[2] +
                             "' is not allowed"),
              std::string::npos)
        << run.trace;
  }
  EXPECT_EQ(AgentCalls(platform), Lines{});
}

TEST_F(Utility, EmptyNameLeavesAnEmptySegment) {
  PlatformState state = State();
  state.apps[0].utilities[""] = "stopped";
  Platform platform(state);
  Run run = Plugin(platform, {"start-utility", "myapp"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out,
            "Starting the utility  of app myapp in org org / space dev...\n"
            "The utitly  of app myapp started.\n\n");
  EXPECT_EQ(AgentCalls(platform), Lines{"PUT " + kUtilities + "//start"});
}

TEST_F(Utility, FailedRepliesBecomeTheErrorOfTheRun) {
  const std::string stop = kUtilities + "/debugger/stop";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::optional<ScriptedReply> reply;
    std::string heading;
    std::string error;  // as the trace shows it
  };
  const std::string stopHeading =
      "Stoping the utility debugger of app myapp in org org / space dev...\n";
  const std::vector<Case> cases = {
      {"the agent's own JSON error",
       {"stop-utility", "myapp", "nosuch"},
       std::nullopt,
       "Stoping the utility nosuch of app myapp in org org / space dev...\n",
       "map[error:utility nosuch not found]"},
      // The reason is the trace's last line: a body's line ends and blank lines go.
      {"a plain-text body",
       {"stop-utility", "myapp", "debugger"},
       ScriptedReply{"PUT", stop, 502, {}, "bad gateway\n"},
       stopHeading,
       "bad gateway"},
      {"a body with CRLF and blank lines",
       {"stop-utility", "myapp", "debugger"},
       ScriptedReply{"PUT", stop, 502, {}, "bad gateway\r\n\r\n"},
       stopHeading,
       "bad gateway"},
      {"a body of white space only",
       {"stop-utility", "myapp", "debugger"},
       ScriptedReply{"PUT", stop, 502, {}, " \n\t\n"},
       stopHeading,
       ""},
      {"an empty body still fails",
       {"stop-utility", "myapp", "debugger"},
       ScriptedReply{"PUT", stop, 404},
       stopHeading,
       ""},
      {"a failed query",
       {"query-utility", "myapp"},
       ScriptedReply{"GET", kUtilities, 500, {}, R"({"error":"agent busy","retry":[1,2]})"},
       queryAllHeading(),
       "map[error:agent busy retry:[1 2]]"},
  };
  ExpectAgentFailures(State(), cases, [](const Case&, const Platform& platform) {
    EXPECT_EQ(AgentCalls(platform).size(), 1u);
    EXPECT_EQ(Utilities(platform),
              R"({"debugger":"stopped","profiler":"running","tracer":"uninstalled"})");
  });
}

TEST_F(Utility, WithoutTraceTheFailureNamesCfTrace) {
  PlatformState state = State();
  state.apps[0].state = "STOPPED";  // the router answers for the container: plain-text 404
  Platform platform(state);
  Run run =
      Plugin(platform, {"restart-utility", "myapp", "debugger"}, {{"CF_TRACE", std::nullopt}});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out,
            "Starting the utility debugger of app myapp in org org / space dev...\n"
            "Failed\nPlease enable CF_TRACE for diagnoses\n");
  EXPECT_EQ(AgentCalls(platform), Lines{"PUT " + kUtilities + "/debugger/restart"});
}

TEST_F(Utility, QueryRepliesThatAreNoReportFailWithoutACrash) {
  const std::string single = kUtilities + "/debugger";
  const std::string singleHeading =
      "Query the utility debugger of app myapp in org org / space dev...\n";
  struct Case {
    std::string label;
    bool all;  // query-utility myapp, else query-utility myapp debugger
    std::string body;
    std::string out;  // after the heading and OK
    std::string error;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string wrong = "Get a wrong json response. ";
  const std::string syntax = "parse error at line 1, column 1: syntax error while parsing value - ";
  const std::vector<Case> cases = {
      {"not JSON, and large", true, "<html>" + std::string(std::size_t{2} << 20, 'x'),
       wrong + syntax + "invalid literal\n", syntax + "invalid literal"},
      {"empty", false, "",
       wrong + syntax + "unexpected end of input; expected '[', '{', or a literal\n",
       syntax + "unexpected end of input; expected '[', '{', or a literal"},
      {"nested beyond the bound", true, deep, wrong + "JSON nested deeper than 512 levels\n",
       "JSON nested deeper than 512 levels"},
      {"a list", true, R"([{"status":"running"}])", "", "The utility report is not a JSON object."},
      {"a string", false, R"("running")", "", "The utility report is not a JSON object."},
      {"a member that is no report", true, R"({"debugger":"running"})", listingAllHeading(),
       "The report of the utility debugger is not a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PlatformState state = State();
    state.script = {ScriptedReply{"GET", c.all ? kUtilities : single, 200, {}, c.body}};
    Platform platform(state);
    Run run = Plugin(platform, c.all ? Lines{"query-utility", "myapp"}
                                     : Lines{"query-utility", "myapp", "debugger"});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out,
              (c.all ? queryAllHeading() : singleHeading) + "OK\n\n" + c.out + "Failed\n");
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_NE(run.trace.find("The following error occured: " + c.error + "\n"), std::string::npos);
  }
}

TEST_F(Utility, ReportsWithOddStatusesAreShownAsTheyCome) {
  PlatformState state = State();
  state.script = {ScriptedReply{
      "GET",
      kUtilities,
      200,
      {},
      R"({"b":{"status":null},"a":{},"c":{"status":{"pid":7,"up":true}},"d":{"status":1e-7}})"
      "trailing bytes are not read"}};
  Platform platform(state);
  Run run = Plugin(platform, {"query-utility", "myapp"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out, queryAllHeading() + "OK\n\n" + listingAllHeading() +
                                 "a      <nil>\nb      <nil>\nc      map[pid:7 up:true]\n"
                                 "d      1e-07\n");
}

TEST_F(Utility, ReplyCutShortIsTold) {
  PlatformState state = State();
  state.script = {
      ScriptedReply{"PUT", kUtilities + "/debugger/install", 200, {}, "0123456789", 0, 3},
      ScriptedReply{"GET", kUtilities, 200, {}, R"({"debugger":{}})", 0, 5}};
  Platform platform(state);
  Run run = Plugin(platform, {"install-utility", "myapp", "debugger"});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out,
            "Install the utility debugger of app myapp in org org / space dev...\n" + kNoResponse +
                "Failed\n");

  run = Plugin(platform, {"query-utility", "myapp"});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, queryAllHeading() + kNoResponse + "Failed\n");
}

}  // namespace
