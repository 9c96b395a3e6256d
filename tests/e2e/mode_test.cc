// The mode command of the real plug-in, run through the sandbox host against the platform
// stand-in: the status report, and the switch between normal and dev mode through the
// host's set-env, restart and unset-env. What the user sees, the exit status, the core
// commands the host ran, and what the Cloud Controller and the agent received.
#include <gtest/gtest.h>

#include <cstddef>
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

using e2e::kDevVariable;
using e2e::kErrorLine;
using e2e::kHealth;
using e2e::kLookUp;
using e2e::kMarker;
using e2e::kMarkerPath;
using e2e::kSummary;

// The access check and the route lookup that come before every action.
const Lines kEntry = {kLookUp, kSummary};

std::string switching(const std::string& mode) {
  return "Switching app myapp in org org / space dev to " + mode + " mode...\n";
}

std::string settingVariable(const std::string& mode) {
  return "\nSetting the environment variable for " + mode + " mode...\n";
}

Lines concat(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// calls with every run of repeated marker requests shown once: the mode probe after a
// restart asks as often as the platform needs.
Lines collapseMarkers(const Lines& calls) {
  Lines result;
  for (const auto& call : calls) {
    if (call == kMarker && !result.empty() && result.back() == kMarker) continue;
    result.push_back(call);
  }
  return result;
}

class Mode : public e2e::ActionsTest {
 protected:
  static std::vector<Lines> switchCommands(const std::string& value) {
    return {{"set-env", "myapp", kDevVariable, value},
            {"restart", "myapp"},
            {"unset-env", "myapp", kDevVariable}};
  }

  static nlohmann::json controlCalls(const std::string& value) {
    return nlohmann::json::array(
        {{{"op", "set-env"},
          {"app", "myapp"},
          {"space", "s-1"},
          {"name", kDevVariable},
          {"value", value}},
         {{"op", "restart"}, {"app", "myapp"}, {"space", "s-1"}},
         {{"op", "unset-env"}, {"app", "myapp"}, {"space", "s-1"}, {"name", kDevVariable}}});
  }

  static PlatformApp withRestart(PlatformApp app, int restartMillis) {
    app.restartMillis = restartMillis;
    return app;
  }
};

// ---- The status report: `mode myapp` -------------------------------------------------

TEST_F(Mode, StatusReportProbesOnlyAsFarAsTheStateNeeds) {
  struct Case {
    std::string name;
    PlatformApp app;
    std::string report;  // after the heading
    Lines calls;         // after the entry's
  };
  const std::vector<Case> cases = {
      {"Stopped",
       App("STOPPED", "dev"),
       "The application is stopped, mode can not be detected\n",
       {kLookUp, kSummary}},
      {"StartedInNormalMode",
       App("STARTED", "normal"),
       "The application is started in normal mode\n",
       {kLookUp, kSummary, kMarker}},
      {"DevModeRuntimeRunning",
       App("STARTED", "dev", "running"),
       "The application is started in dev mode, and the runtime is running\n",
       {kLookUp, kSummary, kMarker, kHealth}},
      {"DevModeRuntimeStopped",
       App("STARTED", "dev", "stopped"),
       "The application is started in dev mode, and the runtime is stopped\n"
       "\nNote the application is not available in this situation.\n",
       {kLookUp, kSummary, kMarker, kHealth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(State(c.app));
    Run run = Plugin(platform, {"mode", "myapp"});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, StatusHeading() + c.report);
    EXPECT_EQ(Calls(platform), concat(kEntry, c.calls));
    EXPECT_TRUE(run.Changes().empty());
    EXPECT_TRUE(run.Traced("Showing status of app myapp in org org / space dev...")) << run.trace;
    EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace;
  }
}

TEST_F(Mode, StatusReportColoursStateWordsAndTheWarning) {
  Platform platform(State(App("STARTED", "dev", "stopped")));
  Run run = Plugin(platform, {"mode", "myapp"}, {{"CF_COLOR", "true"}});
  using e2e::Entity;
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out, "Showing status of app " + Entity("myapp") + " in org " +
                                 Entity("org") + " / space " + Entity("dev") + "...\n" +
                                 "The application is " + Entity("started") + " in " +
                                 Entity("dev") + " mode, and the runtime is " + Entity("stopped") +
                                 "\n\nNote the application " + e2e::Warning("is not available") +
                                 " in this situation.\n");
}

// A mode that cannot be told ends the run quietly with exit 1: the user has been told. A
// runtime probe that fails is an ordinary failure.
TEST_F(Mode, StatusReportFailures) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string out;          // after the heading
    std::string errorTraced;  // "": no failure report in the trace
    Lines lastCalls;
  };
  const std::string undetected = "The application is started, but failed to detect the mode\n";
  const std::vector<Case> cases = {
      {"MarkerAnswers500",
       {.path = kMarkerPath, .status = 500, .body = R"({"error":"instances unavailable"})"},
       undetected,
       "",
       {kSummary, kMarker}},
      {"MarkerCutInTransit",
       {.path = kMarkerPath, .body = "4242\n", .cutAfter = 2},
       undetected,
       "",
       {kSummary, kMarker}},
      {"HealthAnswers503WithJson",
       {.path = e2e::kHealthPath, .status = 503, .body = R"({"error":"agent down"})"},
       "Failed\n",
       "error when retrieving runtime status: map[error:agent down]\n",
       {kMarker, kHealth}},
      {"HealthAnswers503WithText",
       {.path = e2e::kHealthPath, .status = 503, .body = "no healthy upstream"},
       "Failed\n",
       "error when retrieving runtime status: no healthy upstream\n",
       {kMarker, kHealth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(State(App("STARTED", "dev"), {c.reply}));
    Run run = Plugin(platform, {"mode", "myapp"});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, StatusHeading() + c.out);
    if (c.errorTraced.empty()) {
      EXPECT_FALSE(run.Traced(kErrorLine)) << run.trace;
    } else {
      EXPECT_TRUE(run.Traced(kErrorLine + c.errorTraced)) << run.trace;
    }
    Lines calls = Calls(platform);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Lines(calls.end() - 2, calls.end()), c.lastCalls);
  }
}

// ---- The switch: `mode myapp dev|normal` ---------------------------------------------

TEST_F(Mode, SwitchRestartsWithTheVariableAndEndsWithTheReport) {
  struct Case {
    std::string name;
    PlatformApp app;
    std::string mode;
    std::string value;     // written into the variable
    std::string progress;  // before the restart
    std::string report;    // the status report's sentence
    bool probedBefore;     // the mode is probed before the switch (started apps only)
    bool retried;          // the marker answered 400 for a while after the restart
  };
  const std::string devRunning =
      "The application is started in dev mode, and the runtime is running\n";
  const std::string normal = "The application is started in normal mode\n";
  const std::vector<Case> cases = {
      {"NormalToDev", withRestart(App("STARTED", "normal"), 150), "dev", "true",
       "Restarting the application...", devRunning, true, true},
      {"DevToNormal", withRestart(App("STARTED", "dev", "stopped"), 0), "normal", "false",
       "Restarting the application...", normal, true, false},
      {"StoppedToDev", withRestart(App("STOPPED", "normal", "stopped"), 0), "dev", "true",
       "Starting the application...", devRunning, false, false},
      {"StoppedNormalToNormal", withRestart(App("STOPPED", "normal"), 0), "normal", "false",
       "Starting the application...", normal, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(State(c.app));
    Run run = Plugin(platform, {"mode", "myapp", c.mode});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, switching(c.mode) + settingVariable(c.mode) + "OK\n\n" + c.progress +
                                   "\nOK\n\n" + StatusHeading() + c.report);

    EXPECT_EQ(run.Changes(), switchCommands(c.value));
    EXPECT_EQ(platform.ControlCalls(), controlCalls(c.value));
    auto app = platform.AppState("myapp");
    EXPECT_EQ(app["state"], "STARTED");
    EXPECT_EQ(app["mode"], c.mode);
    EXPECT_EQ(app["restarts"], 1);
    EXPECT_FALSE(app["env"].contains(kDevVariable)) << app.dump();

    // Before the switch only a started app is asked for its mode; after the restart the
    // probe asks until the mode shows; the report asks once more.
    const Lines calls = Calls(platform);
    Lines expected = concat(kEntry, {kLookUp, kSummary});
    if (c.probedBefore) expected.push_back(kMarker);
    expected = concat(expected, {kMarker, kLookUp, kSummary, kMarker});
    if (c.mode == "dev") expected.push_back(kHealth);
    EXPECT_EQ(collapseMarkers(calls), collapseMarkers(expected));
    const std::size_t markers = (c.probedBefore ? 1 : 0) + 2;
    if (c.retried) {
      EXPECT_GT(Count(calls, kMarker), markers);
      EXPECT_TRUE(run.Traced("Retry to get the dev mode with url: " + platform.plainUrl() +
                             kMarkerPath + "\n"))
          << run.trace;
    } else {
      EXPECT_EQ(Count(calls, kMarker), markers);
    }

    EXPECT_TRUE(
        run.Traced("Switching app myapp in org org / space dev to '" + c.mode + "' mode...\n"))
        << run.trace;
    EXPECT_TRUE(run.Traced("\n" + c.progress + "\n")) << run.trace;
    EXPECT_TRUE(
        run.Traced("The remote application mode is successfully changed to '" + c.mode + "'"))
        << run.trace;
    EXPECT_FALSE(run.Traced("Can not retrive the current mode")) << run.trace;
  }
}

TEST_F(Mode, SwitchColoursTheModeAndEachOk) {
  Platform platform(State(withRestart(App("STARTED", "normal"), 0)));
  Run run = Plugin(platform, {"mode", "myapp", "dev"}, {{"CF_COLOR", "true"}});
  using e2e::Entity;
  using e2e::Success;
  const std::string org = " in org " + Entity("org") + " / space " + Entity("dev");
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out,
            "Switching app " + Entity("myapp") + org + " to " + Entity("dev") + " mode...\n" +
                "\nSetting the environment variable for " + Entity("dev") + " mode...\n" +
                Success("OK") + "\n\nRestarting the application...\n" + Success("OK") + "\n\n" +
                "Showing status of app " + Entity("myapp") + org + "...\n" + "The application is " +
                Entity("started") + " in " + Entity("dev") + " mode, and the runtime is " +
                Entity("running") + "\n");
}

TEST_F(Mode, SwitchToTheCurrentModeChangesNothing) {
  for (const std::string mode : {"dev", "normal"}) {
    SCOPED_TRACE(mode);
    Platform platform(State(App("STARTED", mode)));
    Run run = Plugin(platform, {"mode", "myapp", mode});
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out,
              switching(mode) + "The remote application is already in " + mode + " mode\n");
    EXPECT_TRUE(run.Changes().empty());
    EXPECT_EQ(platform.ControlCalls(), nlohmann::json::array());
    EXPECT_EQ(Calls(platform), concat(kEntry, {kLookUp, kSummary, kMarker}));
    EXPECT_TRUE(
        run.Traced("Ignored since the remote application is already in '" + mode + "'  mode\n"))
        << run.trace;
  }
}

// A core command that fails ends the switch there: the later ones are not run, and the
// application stays as the commands so far left it.
TEST_F(Mode, FailingHostCommandEndsTheSwitch) {
  struct Case {
    std::string name;
    nlohmann::json entry;  // the host's scripted answer
    std::string error;     // as the trace reports it
    std::string outTail;   // after the heading and the variable's line
    std::size_t commandsRun;
    std::size_t controlCalls;  // what reached the platform
    std::string modeAfter;
    std::string err{};  // what is left on the application, and how to clear it
  };
  const Lines setEnv = {"set-env", "myapp", kDevVariable, "true"};
  const Lines restart = {"restart", "myapp"};
  const Lines unsetEnv = {"unset-env", "myapp", kDevVariable};
  const std::string failed = "Failed\n";  // the trace is on: no hint
  const std::string leftover =
      "ENABLE_NIMBARA_DEV_MODE is still set to true on app myapp: whenever myapp starts next, "
      "by anyone, it starts in dev mode. To remove the variable: cf unset-env myapp "
      "ENABLE_NIMBARA_DEV_MODE\n";
  const std::string restartIncomplete = "The restart through cf did not complete, and " + leftover;
  const std::vector<Case> cases = {
      {"SetEnvFails",
       {{"args", setEnv}, {"error", "Server error, status code: 500"}},
       "Server error, status code: 500",
       failed,
       1,
       0,
       "normal"},
      {"RestartFails",
       {{"args", restart}, {"error", "App myapp failed to start"}},
       "App myapp failed to start",
       "OK\n\nRestarting the application...\n" + failed,
       2,
       1,
       "normal",
       restartIncomplete},
      {"RestartNotRunByTheHost",
       {{"args", restart}, {"success", false}},
       "Error executing cli core command",
       "OK\n\nRestarting the application...\n" + failed,
       2,
       1,
       "normal",
       restartIncomplete},
      {"UnsetEnvFails",
       {{"args", unsetEnv}, {"error", "Server error, status code: 503"}},
       "Server error, status code: 503",
       "OK\n\nRestarting the application...\n" + failed,
       3,
       2,
       "dev",
       "The application did restart, with ENABLE_NIMBARA_DEV_MODE set to true, but cf could not "
       "remove the variable afterwards. " +
           leftover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(State(withRestart(App("STARTED", "normal"), 0)));
    Run run =
        Plugin(platform, {"mode", "myapp", "dev"}, {}, nlohmann::json::array({c.entry}), c.err);
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, switching("dev") + settingVariable("dev") + c.outTail);
    EXPECT_TRUE(run.Traced(kErrorLine + c.error + "\n")) << run.trace;

    const auto all = switchCommands("true");
    EXPECT_EQ(
        run.Changes(),
        std::vector<Lines>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.commandsRun)));
    const auto reached = controlCalls("true");
    EXPECT_EQ(platform.ControlCalls(),
              nlohmann::json(std::vector<nlohmann::json>(
                  reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(c.controlCalls))));
    auto app = platform.AppState("myapp");
    EXPECT_EQ(app["mode"], c.modeAfter);
    // The variable stays set wherever set-env went through.
    if (c.controlCalls > 0) {
      EXPECT_EQ(app["env"].value(kDevVariable, ""), "true") << app.dump();
    }
    // No probe after a failed command: the last request is the probe before the switch.
    EXPECT_EQ(Calls(platform).back(), kMarker);
    EXPECT_EQ(Count(Calls(platform), kMarker), 1u);
  }
}

// The application never shows the requested mode: all three commands ran, and the switch
// fails after the probe has given up.
TEST_F(Mode, ModeThatNeverShowsFailsTheSwitch) {
  struct Case {
    std::string name;
    ScriptedReply marker;
    std::size_t markerRequests;
    std::vector<std::string> traced;  // in this order
  };
  const std::string cannotChange =
      kErrorLine +
      "Cannot change the remote application to mode: dev. Check the log of the remote "
      "application for more details\n";
  const std::vector<Case> cases = {
      {"MarkerAlwaysMissing",
       {.path = kMarkerPath,
        .status = 404,
        .body = R"({"code":10010,"description":"File not found"})"},
       2,
       {"The remote application is now in normal", cannotChange}},
      // The probe before the switch fails and is only logged; the one after it tries 16
      // times.
      {"MarkerAlwaysFailing",
       {.path = kMarkerPath, .status = 502, .body = R"({"error":"bad gateway"})"},
       17,
       {"Can not retrive the current mode of the application:  map[error:bad gateway]\n",
        "Retry to get the dev mode with url: ",
        "Cannot determine the application's mode. Please check the application's log for more "
        "details\n",
        cannotChange}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(State(withRestart(App("STARTED", "normal"), 0), {c.marker}));
    Run run = Plugin(platform, {"mode", "myapp", "dev"});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, switching("dev") + settingVariable("dev") +
                                   "OK\n\nRestarting the application...\nFailed\n");
    EXPECT_EQ(run.Changes(), switchCommands("true"));
    EXPECT_EQ(platform.ControlCalls(), controlCalls("true"));
    const Lines calls = Calls(platform);
    EXPECT_EQ(Count(calls, kMarker), c.markerRequests);
    EXPECT_EQ(calls.back(), kMarker);  // no status report
    std::size_t at = 0;
    for (const auto& part : c.traced) {
      auto found = run.trace.find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part << "\n"
                                          << run.trace;
      at = found + part.size();
    }
    EXPECT_FALSE(run.Traced("successfully changed")) << run.trace;
  }
}

// A probe failing only before the switch does not stop it.
TEST_F(Mode, FailedProbeBeforeTheSwitchIsOnlyLogged) {
  Platform platform(
      State(withRestart(App("STARTED", "normal"), 0),
            {{.path = kMarkerPath, .status = 500, .body = "instances unavailable", .times = 1}}));
  Run run = Plugin(platform, {"mode", "myapp", "dev"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_TRUE(run.outcome.out.ends_with(
      "The application is started in dev mode, and the runtime is running\n"))
      << run.outcome.out;
  EXPECT_EQ(run.Changes(), switchCommands("true"));
  EXPECT_TRUE(
      run.Traced("Can not retrive the current mode of the application:  instances unavailable\n"))
      << run.trace;
}

}  // namespace
