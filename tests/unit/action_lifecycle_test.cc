// The in-place lifecycle commands against the fake platform: the runtime gate, the skips,
// the agent's request and the status report after it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/lifecycleaction.h"
#include "fake_run.h"

namespace {

using unit_test::FakePlatform;
using unit_test::kGate;
using unit_test::kHealth;
using unit_test::kLookup;
using unit_test::kMarker;
using unit_test::kRuntimeAction;
using unit_test::kSummary;
using Keys = std::vector<std::string>;

Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Keys kThroughTheGate = kGate + Keys{kHealth};
const std::string kReport = "Showing status of app myapp in org o / space s...\n";

class InPlace : public unit_test::FakeRunTest {
 protected:
  base::Status Run(const std::string& id) {
    return action::LifecycleAction(unit_test::FakeRun::Params(id, "lifecycle"), out).Do();
  }
  static std::string Heading(const std::string& id) {
    if (id == "start-inplace") {
      return "In-place starting the runtime of app myapp in org o / space s...\n";
    }
    if (id == "stop-inplace")
      return "Inplace stopping the runtime of app myapp in org o / space s...\n";
    return "Inplace restarting the runtime of app myapp in org o / space s...\n";
  }
};

TEST_F(InPlace, AsksTheAgentThenReportsOrSkipsWhatIsDone) {
  struct Case {
    std::string id;
    bool runningBefore;
    std::string word;     // the action the agent was asked for; "" when nothing was sent
    std::string printed;  // after the heading
  } cases[] = {
      {"start-inplace", false, "start", ""},
      {"stop-inplace", true, "stop", ""},
      {"restart-inplace", true, "restart", ""},
      // A restart has nothing to skip: a stopped runtime is started by it.
      {"restart-inplace", false, "restart", ""},
      {"start-inplace", true, "", "The runtime is already running\n"},
      {"stop-inplace", false, "", "The runtime is already stopped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.runningBefore ? " of a running runtime" : " of a stopped runtime"));
    Fresh();
    run->platform.app.runtimeRunning = c.runningBefore;
    base::Status status = Run(c.id);
    ASSERT_TRUE(status.ok()) << status.error().message();
    if (c.word.empty()) {
      EXPECT_EQ(out.str(), Heading(c.id) + c.printed);
      EXPECT_EQ(run->platform.Keys(), kThroughTheGate);
      continue;
    }
    const std::string runtime = c.word == "stop" ? "stopped" : "running";
    std::string report =
        "The application is started in dev mode, and the runtime is " + runtime + "\n";
    if (runtime == "stopped")
      report += "\nNote the application is not available in this situation.\n";
    EXPECT_EQ(out.str(), Heading(c.id) + "OK\n\n" + kReport + report);
    EXPECT_EQ(run->platform.Keys(), kThroughTheGate + Keys{kRuntimeAction} + kThroughTheGate);
    const unit_test::SentRequest post = run->platform.Last(kRuntimeAction);
    EXPECT_EQ(post.body, "{\"action\": \"" + c.word + "\"}");
    EXPECT_EQ(post.Header("Authorization"), unit_test::kToken);
  }
}

TEST_F(InPlace, TheGateRefusesBeforeTheAgentIsAsked) {
  struct Case {
    const char* name;
    FakePlatform::App app;
    std::string printed;
    Keys sent;
  } cases[] = {
      {"stopped application",
       {.state = "STOPPED"},
       "The app is stopped, please start the application and switch to dev mode first\n",
       {kLookup, kSummary}},
      {"normal mode",
       {.devMode = false},
       "Please switch the application to dev mode first.\n",
       kGate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = c.app;
    base::Status status = Run("restart-inplace");
    EXPECT_TRUE(status.ok()) << status.error().message();  // a refusal is no failure
    EXPECT_EQ(out.str(), Heading("restart-inplace") + c.printed);
    EXPECT_EQ(run->platform.Keys(), c.sent);
  }
}

TEST_F(InPlace, FailuresEndTheRunWithoutAReport) {
  struct Case {
    const char* name;
    std::string key;  // the request that fails
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"the agent's JSON error", kRuntimeAction, 500, R"({"error":"busy","pid":42})",
       "map[error:busy pid:42]"},
      {"the agent's text", kRuntimeAction, 502, "Bad Gateway", "Bad Gateway"},
      {"the runtime probe", kHealth, 503, "try later",
       "error when retrieving runtime status: try later"},
      {"the app's status", kSummary, 500, R"({"description":"down"})",
       "error when retrieving app status: map[description:down]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.On(c.key, c.status, c.body);
    base::Status status = Run("restart-inplace");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_FALSE(status.error().told());
    EXPECT_EQ(out.str(), Heading("restart-inplace"));
    EXPECT_EQ(run->platform.Keys().back(), c.key);
  }

  // A transport failure comes back unchanged.
  Fresh();
  unit_test::FailingTransport failing(run->platform);
  failing.FailKey(kRuntimeAction, "EOF");
  run->Through(failing);
  base::Status status = Run("restart-inplace");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "Post \"https://r.example.com/VKOAGENT/v1/management/runtime/action\": EOF");

  Fresh();
  status = Run("pause-inplace");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The command 'pause-inplace' is not recognized");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run->platform.Keys(), Keys{});
}

}  // namespace
