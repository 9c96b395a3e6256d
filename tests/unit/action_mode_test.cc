// The mode command against the fake platform: the switch through the host (set the
// variable, restart, remove it), the probe's retry budgets after the restart, what a
// half-done switch tells, and the status report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/modeaction.h"
#include "fake_run.h"

namespace {

using unit_test::FailingTransport;
using unit_test::FakePlatform;
using unit_test::kHealth;
using unit_test::kLookup;
using unit_test::kMarker;
using unit_test::kSummary;
using Keys = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

const std::string kStatusHeading = "Showing status of app myapp in org o / space s...\n";

class ModeCommand : public unit_test::FakeRunTest {
 protected:
  base::Status Mode(const std::string& id) {
    return action::ModeAction(unit_test::FakeRun::Params(id, "mode"), out).Do();
  }
  static std::string Heading(const std::string& mode) {
    return "Switching app myapp in org o / space s to " + mode + " mode...\n";
  }
  // What a switch prints up to the restart, for an application that was started or not.
  static std::string UpToTheRestart(const std::string& mode, bool started) {
    return Heading(mode) + "\nSetting the environment variable for " + mode + " mode...\nOK\n\n" +
           (started ? "Restarting" : "Starting") + " the application...\n";
  }
  static Calls Switch(const std::string& value) {
    return {{"set-env", "myapp", unit_test::kDevModeVariable, value},
            {"restart", "myapp"},
            {"unset-env", "myapp", unit_test::kDevModeVariable}};
  }
};

TEST_F(ModeCommand, SwitchesThroughTheHostAndEndsInTheStatusReport) {
  struct Case {
    const char* name;
    std::string mode;
    bool started, devBefore;
    std::string report;  // the status report's last line
    Keys sent;
  } cases[] = {
      {"to dev",
       "dev",
       true,
       false,
       "The application is started in dev mode, and the runtime is running\n",
       {kLookup, kSummary, kMarker, kMarker, kLookup, kSummary, kMarker, kHealth}},
      {"to normal",
       "normal",
       true,
       true,
       "The application is started in normal mode\n",
       {kLookup, kSummary, kMarker, kMarker, kLookup, kSummary, kMarker}},
      // A stopped application has no container to ask before the switch.
      {"stopped, to dev",
       "dev",
       false,
       false,
       "The application is started in dev mode, and the runtime is running\n",
       {kLookup, kSummary, kMarker, kLookup, kSummary, kMarker, kHealth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = {.state = c.started ? "STARTED" : "STOPPED", .devMode = c.devBefore};
    base::Status status = Mode(c.mode);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out.str(), UpToTheRestart(c.mode, c.started) + "OK\n\n" + kStatusHeading + c.report);
    EXPECT_EQ(run->platform.Keys(), c.sent);
    EXPECT_EQ(run->host.Changes(), Switch(c.mode == "dev" ? "true" : "false"));
    // The access check, the token taken anew after the restart, the report's access check.
    EXPECT_EQ(run->host.calls.size(), 6u);
  }
}

TEST_F(ModeCommand, AnApplicationAlreadyInTheModeIsLeftAlone) {
  run->platform.app.devMode = false;
  ASSERT_TRUE(Mode("normal").ok());
  EXPECT_EQ(out.str(), Heading("normal") + "The remote application is already in normal mode\n");
  EXPECT_EQ(run->platform.Keys(), (Keys{kLookup, kSummary, kMarker}));
  EXPECT_EQ(run->host.Changes(), Calls{});
}

// A mode that cannot be probed before the switch does not stop it: the switch runs, and
// the probe after the restart decides.
TEST_F(ModeCommand, AModeThatCannotBeProbedFirstIsSwitchedAnyway) {
  FailingTransport failing(run->platform);
  failing.FailNth(3);  // the marker, the first time
  run->Through(failing);
  ASSERT_TRUE(Mode("dev").ok());
  EXPECT_EQ(run->host.Changes(), Switch("true"));
  EXPECT_EQ(failing.Attempts(kMarker), 3u);  // before, after the restart, the report's
}

// After the restart the probe has kRetriesAfterSwitch retries, 2 s apart (no time here):
// the Cloud Controller failing in transport and replies that decide nothing both spend
// them, and once they are spent the switch fails. A budget that is not spent would have the
// switch probe for ever.
TEST_F(ModeCommand, TheProbeAfterTheRestartRetriesFifteenTimesAndNoMore) {
  // Normal mode before the switch; after the restart the first probe and 14 retries
  // undecided, the last retry in dev mode.
  std::vector<FakePlatform::Reply> onTheLastRetry(16, {503, ""});
  onTheLastRetry.front() = {404, ""};
  onTheLastRetry.push_back({200, ""});
  struct Case {
    const char* name;
    std::size_t silentFor;  // marker requests that fail in transport, from the first on
    std::vector<FakePlatform::Reply> replies;  // the marker's replies after those
    std::size_t markers;                       // marker requests in all
    bool switched;
  } cases[] = {
      // One probe before the switch (no retries), then 1 + 15 after the restart.
      {"a silent Cloud Controller", FailingTransport::kAlways, {}, 17, false},
      {"replies that decide nothing", 0, {{404, ""}, {503, "starting"}}, 17, false},
      // Failed retries spend the budget, and the first reply ends that phase unspent.
      {"silent for a while, then undecided", 10, {{503, "starting"}}, 18, false},
      // The mode shows on the last retry: the switch succeeds (and the report probes once).
      {"the mode on the last retry", 0, onTheLastRetry, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app.devMode = false;
    if (!c.replies.empty()) run->platform.OnInTurn(kMarker, c.replies);
    FailingTransport failing(run->platform);
    if (c.silentFor > 0) failing.FailKey(kMarker, "i/o timeout", c.silentFor);
    run->Through(failing);
    base::Status status = Mode("dev");
    EXPECT_EQ(failing.Attempts(kMarker), c.markers);
    EXPECT_EQ(run->host.Changes(), Switch("true"));
    EXPECT_EQ(status.ok(), c.switched) << (status.ok() ? "" : status.error().message());
    if (!c.switched && !status.ok()) {
      EXPECT_EQ(status.error().message(),
                "Cannot change the remote application to mode: dev. Check the log of the "
                "remote application for more details");
      EXPECT_EQ(out.str(), UpToTheRestart("dev", true));
    }
  }
}

// A switch that fails between setting the variable and removing it says on standard error
// what it leaves on the application; the host's error is the run's.
TEST_F(ModeCommand, AHalfDoneSwitchTellsWhatItLeaves) {
  const std::string leftover =
      "ENABLE_NIMBARA_DEV_MODE is still set to true on app myapp: whenever myapp starts next, "
      "by anyone, it starts in dev mode. To remove the variable: cf unset-env myapp "
      "ENABLE_NIMBARA_DEV_MODE\n";
  struct Case {
    std::string failing;  // the core command that fails
    std::string told;     // on standard error
    Calls changes;
  } cases[] = {
      {"restart",
       "The restart through cf did not complete, and " + leftover,
       {{"set-env", "myapp", "ENABLE_NIMBARA_DEV_MODE", "true"}, {"restart", "myapp"}}},
      {"unset-env",
       "The application did restart, with ENABLE_NIMBARA_DEV_MODE set to true, but cf could "
       "not remove the variable afterwards. " +
           leftover,
       Switch("true")},
      {"set-env", "", {{"set-env", "myapp", "ENABLE_NIMBARA_DEV_MODE", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fresh();
    run->platform.app.devMode = false;
    run->host.Fail(c.failing, "cf failed: " + c.failing);
    testing::internal::CaptureStderr();
    base::Status status = Mode("dev");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "cf failed: " + c.failing);
    EXPECT_EQ(err, c.told);
    EXPECT_EQ(run->host.Changes(), c.changes);
    EXPECT_EQ(run->platform.Count(kMarker), 1u);  // the probe before the switch alone
  }
}

TEST_F(ModeCommand, StatusReportTellsWhatTheProbesSay) {
  struct Case {
    const char* name;
    FakePlatform::App app;
    std::string report;  // after the heading
    Keys sent;
  } cases[] = {
      {"stopped",
       {.state = "STOPPED"},
       "The application is stopped, mode can not be detected\n",
       {kLookup, kSummary}},
      {"normal",
       {.devMode = false},
       "The application is started in normal mode\n",
       {kLookup, kSummary, kMarker}},
      {"dev",
       {},
       "The application is started in dev mode, and the runtime is running\n",
       {kLookup, kSummary, kMarker, kHealth}},
      {"dev, runtime stopped",
       {.runtimeRunning = false},
       "The application is started in dev mode, and the runtime is stopped\n\n"
       "Note the application is not available in this situation.\n",
       {kLookup, kSummary, kMarker, kHealth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = c.app;
    base::Status status = Mode("status");
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out.str(), kStatusHeading + c.report);
    EXPECT_EQ(run->platform.Keys(), c.sent);
  }
}

TEST_F(ModeCommand, StatusReportFailures) {
  // A mode that cannot be probed is told; the run ends as told.
  run->platform.On(kMarker, 500, R"({"description":"busy"})");
  base::Status status = Mode("status");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().told());
  EXPECT_EQ(out.str(),
            kStatusHeading + "The application is started, but failed to detect the mode\n");

  // The status and runtime probes' failures come back as errors, nothing told.
  run->platform.On(kMarker, 200).On(kHealth, 502, "bad gateway");
  out.str("");
  status = Mode("status");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "error when retrieving runtime status: bad gateway");
  EXPECT_EQ(out.str(), kStatusHeading);

  run->platform.On(kSummary, 404, R"({"description":"App not found"})");
  out.str("");
  status = Mode("status");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "error when retrieving app status: map[description:App not found]");
}

// The access check has cf renew the token: the report's probes carry the one cf holds now.
TEST_F(ModeCommand, StatusReportUsesTheTokenThatCfHoldsAfterTheCheck) {
  run->host.onRefresh = [this] { run->Rewrite(unit_test::FakeRun::Config("bearer renewed")); };
  ASSERT_TRUE(Mode("status").ok());
  EXPECT_EQ(run->platform.Last(kLookup).Header("Authorization"), "bearer renewed");
  for (const std::string& key : {kSummary, kMarker, kHealth})
    EXPECT_EQ(run->platform.Last(key).Header("Authorization"), "bearer renewed") << key;
}

}  // namespace
