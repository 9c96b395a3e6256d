// The seams of one run, installed for a unit test and put back at its end, in this one
// place: the transport (the fake platform of fake_platform.h, or what a test puts in front
// of it), the host connection (a fake host whose core commands act on that platform), the
// host's configuration (a CF_HOME of its own, logged in and targeted at the fake's API),
// colours off, waits on a fake clock that returns at once, and no token renewal left
// behind. The seams are installed through the run's scope (resource/runscope.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "action/action.h"
#include "base/result.h"
#include "cf_home.h"
#include "fake_clock.h"
#include "fake_platform.h"
#include "host/plugin.h"
#include "net/http_transport.h"
#include "resource/config.h"
#include "resource/runscope.h"
#include "terminal/color.h"
#include "util/http.h"

namespace unit_test {

inline const std::string kDevModeVariable = "ENABLE_NIMBARA_DEV_MODE";

// The host as cf is to the plug-in: records every core command, and acts on the platform
// as cf's would: set-env and unset-env keep the application's variables, restart starts it
// in the mode that ENABLE_NIMBARA_DEV_MODE then says; oauth-token succeeds and calls
// onRefresh (a new token written into the configuration, say).
class FakeHost final : public host::CliConnection {
 public:
  explicit FakeHost(FakePlatform& platform) : platform_(platform) {}

  base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>& args) override {
    calls.push_back(args);
    const std::string command = args.empty() ? "" : args[0];
    if (auto failing = failures_.find(command); failing != failures_.end()) {
      return base::Error(failing->second);
    }
    if (command == "set-env" && args.size() == 4) env[args[2]] = args[3];
    if (command == "unset-env" && args.size() == 3) env.erase(args[2]);
    if (command == "restart") {
      platform_.app.state = "STARTED";
      auto dev = env.find(kDevModeVariable);
      platform_.app.devMode = dev != env.end() && dev->second == "true";
    }
    if (command == "oauth-token" && onRefresh) onRefresh();
    return std::vector<std::string>{};
  }

  // The core command named command (its first word) fails with message from now on.
  void Fail(const std::string& command, std::string message) {
    failures_[command] = std::move(message);
  }

  // The core commands but the token refreshes, in order.
  std::vector<std::vector<std::string>> Changes() const {
    std::vector<std::vector<std::string>> changes;
    for (const auto& call : calls) {
      if (call != std::vector<std::string>{"oauth-token"}) changes.push_back(call);
    }
    return changes;
  }

  std::vector<std::vector<std::string>> calls;
  std::map<std::string, std::string> env;  // the application's variables
  std::function<void()> onRefresh;

 private:
  FakePlatform& platform_;
  std::map<std::string, std::string> failures_;
};

class FakeRun {
 public:
  FakeRun() {
    terminal::InitColorSupport("false", false);
    home_.Load(Config());
  }
  ~FakeRun() { util::SetTokenRenewal({}); }
  FakeRun(const FakeRun&) = delete;
  FakeRun& operator=(const FakeRun&) = delete;

  // The requests go through transport (a FailingTransport over platform, say) until the
  // end of the run.
  void Through(net::HttpTransport& transport) {
    through_.reset();
    through_.emplace(resource::RunSeams{.transport = &transport});
  }

  // The host's configuration: logged in with token, targeted at the fake's API, org o and
  // space s (GUID g); with fields, those members of the top object replaced or added (a
  // JSON value each) and with drop, those members left out.
  static std::string Config(const std::string& token = kToken,
                            const std::map<std::string, std::string>& fields = {},
                            const std::vector<std::string>& drop = {}) {
    std::map<std::string, std::string> members = {
        {"Target", "\"" + kApi + "\""},
        {"AccessToken", "\"" + token + "\""},
        {"RefreshToken", "\"refresh-" + token + "\""},
        {"OrganizationFields", R"({"GUID":"og","Name":"o"})"},
        {"SpaceFields", R"({"GUID":"g","Name":"s","AllowSSH":false})"},
    };
    for (const auto& [name, value] : fields)
      members[name] = value;
    for (const auto& name : drop)
      members.erase(name);
    std::string json = "{";
    for (const auto& [name, value] : members)
      json += (json.size() > 1 ? "," : "") + ("\"" + name + "\":" + value);
    return json + "}";
  }
  // Replaces the configuration file and reloads it.
  void Configure(const std::string& content) const { home_.Load(content); }
  // Replaces the file only: what the run reads next, such as after a token refresh.
  void Rewrite(const std::string& content) const { home_.Write(content); }

  // A command's parameters as the command line gives them: the route, words, the app.
  static action::ActionParams Params(const std::string& id, const std::string& type,
                                     std::vector<std::string> words = {},
                                     action::OptionMap options = {}) {
    action::ActionParams params;
    params.Id = id;
    params.Type = type;
    params.Token = kToken;
    params.Args.push_back(kRoute);
    for (auto& word : words)
      params.Args.push_back(std::move(word));
    params.Args.push_back(kApp);
    params.Options = std::move(options);
    return params;
  }

  FakePlatform platform;
  FakeHost host{platform};
  FakeClock clock;  // the waits return at once

 private:
  CfHome home_;
  const resource::RunScope scope_{{.connection = &host, .transport = &platform, .clock = &clock}};
  std::optional<resource::RunScope> through_;  // ends first, putting the platform back
};

// The fixture of the tests that run actions: the run, begun afresh for each case of a table
// by Fresh(), and the console that the actions print on.
class FakeRunTest : public testing::Test {
 protected:
  void Fresh() {
    run.reset();  // first: a run puts the seams back as it ends
    run = std::make_unique<FakeRun>();
    out.str("");
  }

  std::unique_ptr<FakeRun> run = std::make_unique<FakeRun>();
  std::ostringstream out;
};

}  // namespace unit_test
