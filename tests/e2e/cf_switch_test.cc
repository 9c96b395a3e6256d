// The mode switch under a host that behaves as cf does where the switch can see it: the
// user logged in with `cf auth`, tokens that expire and that `cf oauth-token` renews only
// when little of them is left, a restart that is a stop and a start whose instances cf
// polls (and that can fail half-way), on a terminal or into pipes. The host answers every
// core command from the platform; nothing is scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "harness.h"
#include "platform.h"

namespace {

using e2e::HostOptions;
using e2e::Platform;
using e2e::PlatformApp;
using e2e::PlatformState;

const std::string kSwitching = "Switching app myapp in org org / space dev to dev mode...\n";
const std::string kSetting = "\nSetting the environment variable for dev mode...\nOK\n";
const std::string kRestarting = "\nRestarting the application...\n";
const std::string kReport =
    "Showing status of app myapp in org org / space dev...\n"
    "The application is started in dev mode, and the runtime is running\n";
const std::string kLeftover =
    "ENABLE_NIMBARA_DEV_MODE is still set to true on app myapp: whenever myapp starts next, by "
    "anyone, it starts in dev mode. To remove the variable: cf unset-env myapp "
    "ENABLE_NIMBARA_DEV_MODE\n";

// Line ends as a terminal shows them.
std::string onTerminal(std::string text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

class CfSwitch : public e2e::ActionsTest {
 protected:
  // myapp, started in normal mode, whose instances run startMillis after a start; its
  // dev-mode marker answers as soon as they run.
  static PlatformState Started(int startMillis, nlohmann::json faults = nlohmann::json::array()) {
    PlatformApp app = App("STARTED", "normal");
    app.startMillis = startMillis;
    app.restartMillis = 0;
    app.faults = std::move(faults);
    PlatformState state = State(app);
    state.users = {{"demo-user", "demo-password"}};
    return state;
  }

  // The host on the platform, with cf's polling and renewal shortened to what a test can
  // wait for, the user logged in through `cf auth` in a CF_HOME of the test's own.
  HostOptions LoggedIn(const Platform& platform, const std::string& tokenMargin = "2s") {
    HostOptions options;
    options.platform = platform.plainUrl();
    options.flags = {"-poll-interval", "250ms", "-token-margin", tokenMargin};
    const auto home = e2e::WriteCfHome(
        dir, e2e::CfConfig{platform.plainUrl(), std::nullopt, "org", "s-1", "dev"});
    trace_ = dir.path() / ("trace" + NextRun());
    options.env = {{"CF_HOME", home.string()},     {"HOME", dir.path().string()},
                   {"CF_COLOR", "false"},          {"CF_TRACE", trace_.string()},
                   {"SKIP_SSL", std::nullopt},     {"SSL_CERT_FILE", std::nullopt},
                   {"SSL_CERT_DIR", std::nullopt}, {"TARNWICK_WAIT_SCALE", "0.01"}};
    e2e::Outcome auth = e2e::RunHost(options, "cf", {"auth", "demo-user", "demo-password"});
    EXPECT_EQ(auth.status, 0) << auth.out << auth.err;
    return options;
  }

  std::string Trace() const { return ReadIfThere(trace_); }

  std::filesystem::path trace_;
};

// cf renews a token only when it has under a minute left (here: 2 s of a 3 s lifetime), so
// the token read at the start outlives the first checks and then expires during cf's
// restart (4 s). The probes after the restart take the token that cf holds then: the switch
// that worked is reported as done, not as "Failed" after sixteen refused probes.
TEST_F(CfSwitch, ATokenThatExpiresDuringTheRestartIsTakenAnew) {
  PlatformState state = Started(4000);
  state.tokenLifetimeMillis = 3000;
  Platform platform(state);
  HostOptions options = LoggedIn(platform);
  e2e::Outcome run = e2e::RunHost(options, "run", {"mode", "myapp", "dev"});

  EXPECT_EQ(run.status, 0) << Trace();
  EXPECT_EQ(run.out, kSwitching + kSetting + kRestarting + "OK\n\n" + kReport);
  EXPECT_EQ(run.err, "");
  auto app = platform.AppState("myapp");
  EXPECT_EQ(app["mode"], "dev");
  EXPECT_EQ(app["env"], nlohmann::json::object());
  // The password grant of `cf auth`, then the renewal after the restart.
  const auto grants = platform.TokenGrants();
  ASSERT_EQ(grants.size(), 2u) << grants.dump();
  EXPECT_EQ(grants[1]["grantType"], "refresh_token");
  EXPECT_EQ(grants[1]["status"], 200);
  // No request after the renewal carried a refused token.
  for (const auto& request : platform.Requests()) {
    EXPECT_TRUE(request.Header("Authorization").size() == 1) << request.path;
  }
  EXPECT_EQ(Trace().find("Invalid Auth Token"), std::string::npos) << Trace();
}

// On a terminal, what the switch has to say reaches the screen when it happens: "OK" and
// "Restarting the application..." while cf's restart (2 s here) still runs, not once it
// has returned.
TEST_F(CfSwitch, ASlowRestartShowsItsLinesWhenTheyHappen) {
  Platform platform(Started(2000));
  HostOptions options = LoggedIn(platform, "1s");
  e2e::TerminalRun run =
      e2e::RunOnTerminal(e2e::HostCommand(options, "run", {"mode", "myapp", "dev"}), options.env);
  EXPECT_EQ(run.status, 0) << run.Shown();
  EXPECT_EQ(run.Shown(), onTerminal(kSwitching + kSetting + kRestarting + "OK\n\n" + kReport));
  const double restarting = run.ShownAt("Restarting the application...");
  const double reported = run.ShownAt("Showing status of app");
  ASSERT_GE(restarting, 0) << run.Shown();
  ASSERT_GE(reported, 0) << run.Shown();
  EXPECT_GT(reported - restarting, 1.0)
      << "shown at " << restarting << " s and " << reported << " s";
}

// A switch that ends between cf's set-env and its unset-env leaves the variable on the app,
// and the app's next start, by anyone, comes up in dev mode: the switch says so, with the
// command that clears it. Ctrl-C in cf's restart (the host gets it too) takes the "^C"
// that the terminal echoed away first; a start that fails inside the restart leaves the
// app stopped.
TEST_F(CfSwitch, ASwitchThatEndsHalfWaySaysWhatItLeft) {
  {
    SCOPED_TRACE("Ctrl-C during the restart");
    Platform platform(Started(30000));
    HostOptions options = LoggedIn(platform);
    e2e::TerminalRun run =
        e2e::RunOnTerminal(e2e::HostCommand(options, "run", {"mode", "myapp", "dev"}), options.env,
                           {e2e::Keystroke{"Restarting the application...", "\x03"}});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.Shown(),
              onTerminal(kSwitching + kSetting + kRestarting) + "^C\r\x1b[K" +
                  onTerminal("The switch to dev mode ended after cf had set "
                             "ENABLE_NIMBARA_DEV_MODE to true on app myapp, before it was "
                             "removed again: whenever myapp starts next, by anyone, it may "
                             "start in dev mode. To remove the variable: cf unset-env myapp "
                             "ENABLE_NIMBARA_DEV_MODE\n"));
    EXPECT_EQ(platform.AppState("myapp")["env"].value("ENABLE_NIMBARA_DEV_MODE", ""), "true");
  }
  // A step of cf's that fails at the Cloud Controller: what it leaves, and the app after it.
  struct Fault {
    const char* name;
    const char* op;
    std::string err;
    const char* state;
    const char* variable;  // ENABLE_NIMBARA_DEV_MODE after the run
    const char* mode;      // the app's mode after the run; "" when it does not matter
  };
  const Fault faults[] = {
      {"the start inside cf's restart fails", "start",
       "The restart through cf did not complete, and " + kLeftover, "STOPPED", "true", ""},
      {"unset-env fails after a good restart", "unset-env",
       "The application did restart, with ENABLE_NIMBARA_DEV_MODE set to true, but cf could not "
       "remove the variable afterwards. " +
           kLeftover,
       "STARTED", "true", "dev"},
  };
  for (const Fault& c : faults) {
    SCOPED_TRACE(c.name);
    Platform platform(Started(0, {{{"op", c.op}, {"status", 500}}}));
    HostOptions options = LoggedIn(platform);
    e2e::Outcome run = e2e::RunHost(options, "run", {"mode", "myapp", "dev"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kSwitching + kSetting + kRestarting + "Failed\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(Trace().find("The following error occured: Server error, status code: 500, error "
                           "code: 10001, message: An unknown error occurred."),
              std::string::npos)
        << Trace();
    auto app = platform.AppState("myapp");
    EXPECT_EQ(app["state"], c.state);
    EXPECT_EQ(app["env"].value("ENABLE_NIMBARA_DEV_MODE", ""), c.variable);
    if (*c.mode != '\0') {
      EXPECT_EQ(app["mode"], c.mode);
    }
  }
}

// Installed from a terminal, where the plug-in's own output is coloured, the metadata that
// cf stores (and prints later into pipes and files) is plain.
TEST_F(CfSwitch, AnInstallOnATerminalStoresPlainMetadata) {
  Platform platform(Started(0));
  HostOptions options = LoggedIn(platform);
  options.env["CF_COLOR"] = std::nullopt;
  e2e::TerminalRun install = e2e::RunOnTerminal(
      e2e::HostCommand(options, "cf", {"install-plugin", "-f", TARNWICK_BINARY}), options.env);
  ASSERT_EQ(install.status, 0) << install.Shown();
  const auto stored = nlohmann::json::parse(
      e2e::ReadFile(std::filesystem::path(*options.env["CF_HOME"]) / ".cf/plugins/config.json"));
  bool seen = false;
  for (const auto& command : stored["Plugins"]["tarnwick"]["Commands"]) {
    EXPECT_EQ(command["HelpText"].get<std::string>().find('\x1b'), std::string::npos)
        << command.dump();
    if (command["Name"] == "mode") {
      seen = true;
      EXPECT_EQ(command["HelpText"],
                "Show the application mode and runtime status, change the mode to dev or normal");
    }
  }
  EXPECT_TRUE(seen) << stored.dump();
  e2e::Outcome help = e2e::RunHost(options, "cf", {"help", "mode"});
  EXPECT_EQ(help.out,
            "NAME:\n   mode - Show the application mode and runtime status, change the mode to "
            "dev or normal\n\nUSAGE:\n   cf mode <appName> [<dev|normal>]\n");
}

}  // namespace
