// What the trace of the real plug-in holds when peers send secrets back, repeat the user's
// token or put credentials where the trace shows them: one row per such reply, each run
// with the trace in a file and on standard output, and no secret value in either.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions_fixture.h"

namespace {

using e2e::CfConfig;
using e2e::Lines;
using e2e::Platform;
using e2e::PlatformState;
using e2e::ScriptedReply;

const std::string kHidden = "[PRIVATE DATA HIDDEN]";
const std::string kLookUpPath = "/v2/spaces/s-1/apps";
const std::string kIncrement = "/VKOAGENT/v2/management/runtime/applyincrementalchange";
// The configuration that every run starts with holds these two (CfConfig's refresh token).
const std::string kUserToken = "actions-test-token";
const std::string kRefreshToken = "refresh-token-1";

// The line of text that holds secret first, with the secret; "" when none does.
std::string leak(const std::string& text, const std::string& secret) {
  const std::size_t at = text.find(secret);
  if (at == std::string::npos) return "";
  const std::size_t start =
      text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return secret + ": " + text.substr(start, text.find('\n', at) - start);
}

class TraceSecrets : public e2e::ActionsTest {
 protected:
  struct Row {
    const char* name;
    Lines args{};
    std::vector<ScriptedReply> replies{};  // the platform's answers
    std::string userinfo{};                // written into the endpoint: "user:password@"
    // The configuration file that the token refresh leaves behind, when not cf's own.
    std::optional<std::string> refreshedConfig{};
    std::vector<std::string> secrets{};  // besides the tokens of the configuration
    std::string traced{};                // what the trace shows in their place
  };

  // myapp, started and in dev mode, with its runtime running.
  static PlatformState RowState(const Row& row) {
    return ActionsTest::State(App("STARTED", "dev"), row.replies);
  }

  // One run of row, the trace in a file or on standard output; returns what the trace holds.
  std::string TraceOf(const Row& row, const Platform& platform, bool toFile, Run& run) {
    const std::string n = NextRun();
    const auto traceFile = dir.path() / ("trace" + n);
    Prepared prepared =
        Prepare(platform, traceFile, toFile ? e2e::Env{} : e2e::Env{{"CF_TRACE", "true"}});
    if (!row.userinfo.empty()) {
      std::string endpoint = platform.plainUrl();
      endpoint.insert(endpoint.find("://") + 3, row.userinfo);
      e2e::WriteCfHome(dir, CfConfig{endpoint, e2e::kActionToken, "org", "s-1", "dev"});
    }
    if (row.refreshedConfig) prepared.script["commands"][0]["configFile"] = *row.refreshedConfig;
    run = Run{RunPlugin(n, prepared.options, prepared.script, row.args), ReadIfThere(traceFile)};
    return toFile ? run.trace : run.outcome.out;
  }
};

TEST_F(TraceSecrets, NoSecretOfAReplyOrOfTheRunReachesTheTrace) {
  const std::string tokens = R"({"access_token":"AT-1","refresh_token":"RT-1"})";
  const std::string lookUpFailed =
      "Get 500 error response when retrieving application information: ";
  const std::vector<Row> rows = {
      {.name = "cloud controller error body",
       .args = {"update-file", "myapp", "..", "/l"},
       .replies = {{"GET", kLookUpPath, 500, {}, tokens}},
       .secrets = {"AT-1", "RT-1"},
       .traced =
           lookUpFailed + "map[access_token:" + kHidden + " refresh_token:" + kHidden + "]\n"},
      {.name = "agent error body in the failure line",
       .args = {"apply-increment", "myapp"},
       .replies = {{"PUT", kIncrement, 500, {}, tokens}},
       .secrets = {"AT-1", "RT-1"},
       .traced = "The following error occured: map[access_token:" + kHidden +
                 " refresh_token:" + kHidden + "]\n"},
      {.name = "text body repeating the user's token",
       .args = {"update-file", "myapp", "..", "/l"},
       .replies = {{"GET",
                    kLookUpPath,
                    500,
                    {},
                    "refused: " + e2e::kActionToken + " and " + kUserToken + " and " +
                        kRefreshToken}},
       .traced =
           lookUpFailed + "refused: " + kHidden + " and " + kHidden + " and " + kHidden + "\n"},
      {.name = "WWW-Authenticate",
       .args = {"update-file", "myapp", "..", "/l"},
       .replies = {{"GET",
                    kLookUpPath,
                    401,
                    {{"WWW-Authenticate", R"(Bearer realm="cc", token="T-2")"}},
                    "refused"}},
       .secrets = {"T-2"},
       .traced = "Www-Authenticate: " + kHidden + "\r\n"},
      {.name = "X-Auth-Token",
       .args = {"update-file", "myapp", "..", "/l"},
       .replies = {{"GET", kLookUpPath, 500, {{"X-Auth-Token", "XT-3"}}, "refused"}},
       .secrets = {"XT-3"},
       .traced = "X-Auth-Token: " + kHidden + "\r\n"},
      {.name = "endpoint with user and password",
       .args = {"apply-increment", "myapp"},
       .userinfo = "tw-user:tw-pass@",
       .secrets = {"tw-user", "tw-pass"},
       .traced = "Successfully get the response from http://127.0.0.1:"},
      {.name = "refreshed configuration cut after the token",
       .args = {"update-file", "myapp", "..", "/l"},
       .refreshedConfig = R"({"AccessToken":"bearer NEW-SECRET-TOKEN",)",
       .secrets = {"NEW-SECRET-TOKEN"},
       .traced = "cannot be read: parse error at line 1, column 42: syntax error while parsing "
                 "object key - unexpected end of input; expected string literal\n"},
      {.name = "refreshed configuration cut within the token",
       .args = {"update-file", "myapp", "..", "/l"},
       .refreshedConfig = R"({"AccessToken":"bearer NEW-SECRET-TOKEN)",
       .secrets = {"NEW-SECRET-TOKEN"},
       .traced = "cannot be read: parse error at line 1, column 40: syntax error while parsing "
                 "value - invalid string: missing closing quote\n"},
  };
  for (const Row& row : rows) {
    for (bool toFile : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (toFile ? ", traced to a file" : ", traced to stdout"));
      Platform platform(RowState(row));
      Run run;
      const std::string traced = TraceOf(row, platform, toFile, run);
      EXPECT_NE(traced.find(row.traced), std::string::npos) << traced;
      std::vector<std::string> secrets = row.secrets;
      secrets.insert(secrets.end(), {kUserToken, kRefreshToken});
      for (const std::string& secret : secrets) {
        EXPECT_EQ(leak(run.trace, secret), "") << "in the trace file";
        EXPECT_EQ(leak(run.outcome.out, secret), "") << "on standard output";
        EXPECT_EQ(leak(run.outcome.err, secret), "") << "on standard error";
      }
    }
  }
}

// A reply text that holds a line break cannot forge a line of the trace: outside the dump,
// whose lines are the reply's own, the text stays on the line of the entry that quotes it.
TEST_F(TraceSecrets, ReplyTextCannotAddALine) {
  const Row row{.name = "line break in the lookup's reply",
                .args = {"update-file", "myapp", "..", "/l"},
                .replies = {{"GET", kLookUpPath, 500, {}, "refused\r\nX-Injected: forged"}}};
  Platform platform(RowState(row));
  Run run;
  const std::string traced = TraceOf(row, platform, true, run);
  EXPECT_NE(traced.find("Get 500 error response when retrieving application information: "
                        "refused\\r\\nX-Injected: forged\n"),
            std::string::npos)
      << traced;
  // The dump of the reply shows its body as it came, and nothing else starts such a line.
  EXPECT_EQ(traced.find("\nX-Injected: forged"), traced.rfind("\nX-Injected: forged")) << traced;
}

}  // namespace
