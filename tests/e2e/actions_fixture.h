// The common ground of the end-to-end tests that run the plug-in's commands. PluginRunTest:
// runs of the real plug-in through the sandbox host and the core commands it asked for (the
// access tests build on it). ActionsTest, for the mode, in-place lifecycle, handler and
// utility tests: runs whose set-env, restart and unset-env act on the platform stand-in, and
// the peers' records in a form that reads well in expectations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "platform.h"

namespace e2e {

using Lines = std::vector<std::string>;

inline const std::string kActionToken = "bearer actions-test-token";
inline const std::string kDefaultAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8";
inline const std::string kDevVariable = "ENABLE_NIMBARA_DEV_MODE";

// The paths, for scripted replies.
inline const std::string kMarkerPath =
    "/v2/apps/g-1/instances/0/files/app/.app-management/bin/proxy.pid";
inline const std::string kHealthPath = "/VKOAGENT/v1/management/runtime/health";
inline const std::string kRuntimeActionPath = "/VKOAGENT/v1/management/runtime/action";
// What the peers see, as Calls() writes it: "METHOD path" without the query.
inline const std::string kLookUp = "GET /v2/spaces/s-1/apps";
inline const std::string kSummary = "GET /v2/apps/g-1/summary";
inline const std::string kMarker = "GET " + kMarkerPath;
inline const std::string kHealth = "GET " + kHealthPath;
inline const std::string kRuntimeAction = "POST " + kRuntimeActionPath;

inline const std::string kHint = "Please enable CF_TRACE for diagnoses\n";
inline const std::string kErrorLine = "The following error occured: ";

// The words the status report colours, as CF_COLOR=true shows them.
inline std::string Entity(const std::string& text) {
  return "\x1b[1;36m" + text + "\x1b[0m";
}
inline std::string Success(const std::string& text) {
  return "\x1b[1;32m" + text + "\x1b[0m";
}
inline std::string Warning(const std::string& text) {
  return "\x1b[1;35m" + text + "\x1b[0m";
}

// Runs of the real plug-in through the sandbox host, each with a script and a record file of
// its own in dir. The fixtures built on it choose the environment of their runs.
class PluginRunTest : public testing::Test {
 protected:
  struct HostRun {
    Outcome outcome;
    std::vector<Lines> coreCommands;  // every core command the plug-in asked the host for
  };

  // A number of its own for every run, for the names of the run's files.
  std::string NextRun() { return std::to_string(++runs_); }

  // Runs `cf <args>` through the host with options. script (the host's answers to core
  // commands) and the host's record go to files in dir numbered n, the run's NextRun().
  HostRun RunPlugin(const std::string& n, HostOptions options, const nlohmann::json& script,
                    const Lines& args) {
    options.script = dir.Write("script" + n + ".json", script.dump());
    options.record = dir.path() / ("host" + n + ".jsonl");
    HostRun run;
    run.outcome = RunHost(options, "run", args);
    for (const auto& line : RecordedCalls(*options.record)) {
      auto call = nlohmann::json::parse(line);
      if (call["method"] == "CliRpcCmd.CallCoreCommand") {
        run.coreCommands.push_back(call["args"].get<Lines>());
      }
    }
    return run;
  }

  static std::string ReadIfThere(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? ReadFile(path) : std::string();
  }

  TempDir dir;

 private:
  int runs_ = 0;
};

class ActionsTest : public PluginRunTest {
 protected:
  struct Run : HostRun {
    std::string trace;  // the trace file; empty when CF_TRACE pointed elsewhere

    // The core commands but the token refreshes: the changes asked for.
    std::vector<Lines> Changes() const {
      std::vector<Lines> changes;
      for (const auto& command : coreCommands) {
        if (command != Lines{"oauth-token"}) changes.push_back(command);
      }
      return changes;
    }
    bool Traced(const std::string& text) const { return trace.find(text) != std::string::npos; }
  };

  // The one application of most tests: "myapp" (GUID g-1) in the targeted space s-1, with a
  // plain-HTTP agent on the route that the summary names.
  static PlatformApp App(const std::string& state, const std::string& mode,
                         const std::string& runtime = "running") {
    PlatformApp app{"myapp", "g-1", "s-1", state, mode};
    app.runtime = runtime;
    return app;
  }

  static PlatformState State(const PlatformApp& app, std::vector<ScriptedReply> script = {}) {
    PlatformState state;
    state.token = kActionToken;
    state.apps = {app};
    state.script = std::move(script);
    return state;
  }

  // The host's options and script of a run against platform: colours off, the trace in
  // traceFile, no TLS settings, waits shortened, env on top; the token refresh scripted
  // first, then hostScript's entries.
  struct Prepared {
    HostOptions options;
    nlohmann::json script;
  };
  Prepared Prepare(const Platform& platform, const std::filesystem::path& traceFile,
                   const Env& env = {},
                   const nlohmann::json& hostScript = nlohmann::json::array()) {
    const auto home =
        WriteCfHome(dir, CfConfig{platform.plainUrl(), kActionToken, "org", "s-1", "dev"});
    nlohmann::json commands = {
        {{"args", {"oauth-token"}}, {"output", {kActionToken}}, {"accessToken", kActionToken}}};
    for (const auto& entry : hostScript)
      commands.push_back(entry);
    Prepared prepared;
    prepared.script = nlohmann::json{{"commands", commands}};
    HostOptions& options = prepared.options;
    options.platform = platform.plainUrl();
    options.env = {{"CF_HOME", home.string()},     {"HOME", dir.path().string()},
                   {"CF_COLOR", "false"},          {"CF_TRACE", traceFile.string()},
                   {"SKIP_SSL", std::nullopt},     {"SSL_CERT_FILE", std::nullopt},
                   {"SSL_CERT_DIR", std::nullopt}, {"TARNWICK_WAIT_SCALE", "0.01"}};
    for (const auto& [name, value] : env)
      options.env[name] = value;
    return prepared;
  }

  // Runs `cf <args>` through the host against platform, as Prepare sets it up. hostScript entries
  // answer core commands before the platform does (the token refresh is always scripted).
  // Standard error must hold exactly err: it is not a terminal here, so the waits show nothing.
  Run Plugin(const Platform& platform, const Lines& args, const Env& env = {},
             const nlohmann::json& hostScript = nlohmann::json::array(),
             const std::string& err = "") {
    const std::string n = NextRun();
    const auto traceFile = dir.path() / ("trace" + n);
    Prepared prepared = Prepare(platform, traceFile, env, hostScript);
    HostRun run = RunPlugin(n, prepared.options, prepared.script, args);
    EXPECT_EQ(run.outcome.err, err);
    std::string trace = ReadIfThere(traceFile);
    return Run{std::move(run), std::move(trace)};
  }

  // Every request the platform received from index `from` on, as "METHOD path", each
  // checked to carry the token and the default Accept.
  static Lines Calls(const Platform& platform, std::size_t from = 0) {
    Lines calls;
    const auto requests = platform.Requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto& request = requests[i];
      std::string call = request.method + " " + request.path;
      EXPECT_EQ(request.Header("Authorization"), Lines{kActionToken}) << call;
      EXPECT_EQ(request.Header("Accept"), Lines{kDefaultAccept}) << call;
      calls.push_back(call);
    }
    return calls;
  }

  // The container agent's requests as "METHOD raw-path[?query]", each checked to carry the
  // token, the default Accept, and no body and no content type.
  static Lines AgentCalls(const Platform& platform) {
    Lines calls;
    for (const auto& request : platform.AgentRequests()) {
      std::string call = request.method + " " + request.rawPath;
      if (!request.query.empty()) call += "?" + request.query;
      EXPECT_EQ(request.Header("Authorization"), Lines{kActionToken}) << call;
      EXPECT_EQ(request.Header("Accept"), Lines{kDefaultAccept}) << call;
      EXPECT_EQ(request.Header("Content-Type"), Lines{}) << call;
      EXPECT_EQ(request.body, "") << call;
      calls.push_back(call);
    }
    return calls;
  }

  // Runs of a command that the agent fails, one per case, each against a platform of its
  // own: state with the case's reply scripted, when it has one. Each run ends with exit 1
  // after c.heading and "Failed", its trace ending in the failure report of c.error; then
  // check(c, platform) looks at what the peers got. A Case has label, args, reply, heading
  // and error.
  template <class Case, class Check>
  void ExpectAgentFailures(const PlatformState& state, const std::vector<Case>& cases,
                           Check check) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      PlatformState scripted = state;
      if (c.reply) scripted.script = {*c.reply};
      Platform platform(scripted);
      Run run = Plugin(platform, c.args);
      EXPECT_EQ(run.outcome.status, 1);
      EXPECT_EQ(run.outcome.out, c.heading + "Failed\n");
      EXPECT_TRUE(run.trace.ends_with("\n" + kErrorLine + c.error + "\n")) << run.trace;
      check(c, platform);
    }
  }

  static std::size_t Count(const Lines& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // The report that ends a successful switch or lifecycle action.
  static std::string StatusHeading() {
    return "Showing status of app myapp in org org / space dev...\n";
  }
};

}  // namespace e2e
