// The access check and the route lookup of the real plug-in, run through the sandbox host
// against the platform stand-in: what the user sees, the exit status, and what the host and
// the Cloud Controller received.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "harness.h"
#include "platform.h"

namespace {

using e2e::CfConfig;
using e2e::kDefaultAccept;
using e2e::kErrorLine;
using e2e::kHint;
using e2e::Platform;
using e2e::PlatformApp;
using e2e::PlatformState;
using e2e::ScriptedReply;

// These tests follow the road up to the action. The file action refuses a remote path above
// the container's files before it sends anything, so a run of update-file with ".." that
// passes the access check and the route lookup ends there, after the action's heading,
// without any further request.
const std::string kNotBuilt = "The remote path '..' is outside the application's files";
// The heading is printed only once the access check and the route lookup have both passed. A test
// that expects it in front of "Failed" therefore proves both steps, and an expected output without
// it means that the run ended earlier.
const std::string kActionHeading = "Updating file for app myapp in org org / space dev...\n";

// These texts are compared with the whole of standard output, so the line ends belong to them and
// any further output makes a test fail.
const std::string kNoEndpoint = "No API endpoint set, use 'cf api' to target an endpoint\n";
const std::string kNotLoggedIn = "Not logged in, use 'cf login' to log in\n";
const std::string kNoSpace =
    "No org/space targeted, use 'cf target -o ORG -s SPACE' to target an org and space\n";

// The plain form, for runs with CF_COLOR off. The coloured case below spells its text out, because
// escape sequences surround both "Failed" and the name.
std::string cannotRetrieve(const std::string& app) {
  return "Failed\nCan not retrieve the information of application " + app + "\n";
}

// A token that no other text of a run holds by chance.
std::string uniqueToken(const std::string& label) {
  // Static, so it is seeded once per process and later calls go on in the same sequence. Two
  // tokens differ in their random part as well as in their label.
  static std::mt19937_64 random{std::random_device{}()};
  std::ostringstream token;
  token << "bearer " << label << "-" << std::hex << random() << random();
  return token.str();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The markers counted in these tests cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string port(const std::string& url) {
  return url.substr(url.rfind(':') + 1);
}

// Ties three things together that have to agree: the platform accepts only newToken, the
// configuration file starts with oldToken, and the scripted host turns the one into the other. A
// run that skips the refresh is therefore refused by the platform. GoogleTest builds a new fixture
// object for each test, so every test has tokens of its own, while the runs within one test share
// them.
class Access : public e2e::PluginRunTest {
 protected:
  using Run = HostRun;

  // The platform of most tests: it accepts the refreshed token. "myapp" exists in two
  // spaces, "elsewhere" only in s-2; the user targets s-1.
  PlatformState State() const {
    // Returned by value, so a test can add applications, scripted replies or another token to its
    // copy before it starts a Platform with it.
    PlatformState state;
    state.token = newToken;
    // The same name under two GUIDs shows whether the lookup stays within the targeted space: g-1
    // with the route myapp.apps.example.com is right, g-9 would mean that the application of s-2
    // was taken.
    state.apps = {
        PlatformApp{"myapp", "g-1", "s-1", "STARTED", "dev", {{"myapp", "apps.example.com"}}},
        PlatformApp{"myapp", "g-9", "s-2", "STARTED", "dev", {{"other", "apps.example.com"}}},
        PlatformApp{"elsewhere", "g-8", "s-2", "STARTED", "dev", {{"else", "apps.example.com"}}},
    };
    return state;
  }

  // The fields are the target, the token, the organisation's name, the space's GUID and the
  // space's name. The names reach the action's heading, the GUID the path of the lookup. An empty
  // target is allowed and serves the tests without an endpoint.
  CfConfig LoggedIn(const std::string& target) const {
    return CfConfig{target, oldToken, "org", "s-1", "dev"};
  }

  // The host answers "oauth-token" and writes `refreshed` into the configuration file.
  static nlohmann::json Refresh(const std::string& refreshed) {
    // The braces build an object whose "commands" member is an array with one entry. TokenLeak
    // relies on this shape when it changes script["commands"][0].
    return {{"commands",
             {{{"args", {"oauth-token"}}, {"output", {refreshed}}, {"accessToken", refreshed}}}}};
  }

  // Runs the plug-in through the host with CF_HOME at cfHome (HOME elsewhere), colours
  // off, no trace, no trust store of our own and no SKIP_SSL; then env on top.
  Run Plugin(const std::filesystem::path& cfHome, const nlohmann::json& script,
             const std::vector<std::string>& args, const e2e::Env& env = {}) {
    // Each variable that steers the plug-in gets a definite state here, so that the environment in
    // which the tests are started does not decide their result.
    e2e::HostOptions options;
    options.env = {{"CF_HOME", cfHome.string()},  {"HOME", dir.path().string()},
                   {"CF_COLOR", "false"},         {"CF_TRACE", std::nullopt},
                   {"SKIP_SSL", std::nullopt},    {"SSL_CERT_FILE", std::nullopt},
                   {"SSL_CERT_DIR", std::nullopt}};
    // Assigning by key replaces the defaults above: {"CF_TRACE", "true"} takes the place of the
    // nullopt, and a test can even replace CF_HOME. This has to come after the defaults.
    for (const auto& [name, value] : env)
      options.env[name] = value;
    return RunPlugin(NextRun(), options, script, args);
  }

  // A trace file of its own for one run.
  std::filesystem::path TraceFile() { return dir.path() / ("trace" + NextRun()); }

  // Const and set once per fixture object, because State(), LoggedIn() and the expectations must
  // all speak of the same two values throughout a test.
  const std::string oldToken = uniqueToken("old");
  const std::string newToken = uniqueToken("new");
  // One command with one argument. Comparing the complete list with run.coreCommands also catches
  // a second refresh or any other command sent to the host.
  const std::vector<std::vector<std::string>> justTheRefresh{{"oauth-token"}};
};

// The space's GUID as cf writes it today (SpaceFields/GUID) and as files from before cf
// 6.17.1 spell it (SpaceFields/Guid): both find the app in that space.
TEST_F(Access, SpaceGuidInCfsSpellingAndTheOlderOne) {
  // Everything but the spelling stays the same in both rounds. A GUID that was not recognised
  // would end the run with kNoSpace before any request, so the heading and the path below both
  // depend on it.
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "Guid" : "GUID");
    Platform platform(State());
    CfConfig config = LoggedIn(platform.plainUrl());
    config.olderGuidSpelling = older;
    // A directory for each round, so that no file with the other spelling is left where the
    // plug-in looks.
    e2e::TempDir home;
    Run run = Plugin(e2e::WriteCfHome(home, config), Refresh(newToken),
                     {"update-file", "myapp", "..", "/l"});
    EXPECT_EQ(run.outcome.out, kActionHeading + "Failed\n" + kHint);
    auto requests = platform.Requests();
    // An ASSERT, since the next line reads the first element and must not be reached with an empty
    // list.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/v2/spaces/s-1/apps");
  }
}

TEST_F(Access, HappyRoadFindsTheAppAndItsRouteWithTheRefreshedToken) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  Run run = Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"});

  // The run counts as failed although the check and the lookup succeed, because the file action
  // refuses ".." afterwards. Status 1 is thus the expected end of the happy road here.
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, kActionHeading + "Failed\n" + kHint);
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(run.coreCommands, justTheRefresh);

  auto requests = platform.Requests();
  // The size is asserted before the elements are read. It also proves that the refused action sent
  // nothing: the lookup and the summary are the only requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v2/spaces/s-1/apps");
  // The filter "name:myapp" is a query value, so its colon is sent as %3A.
  EXPECT_EQ(requests[0].query, "q=name%3Amyapp&inline-relations-depth=1");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/v2/apps/g-1/summary");
  EXPECT_EQ(requests[1].query, "");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.listener, "http");
    // Comparing with a list of one value demands that the header occurs exactly once and carries
    // the refreshed token rather than the one first written to the configuration.
    EXPECT_EQ(request.Header("Authorization"), std::vector<std::string>{newToken});
    EXPECT_EQ(request.Header("Accept"), std::vector<std::string>{kDefaultAccept});
    EXPECT_EQ(request.body, "");
  }
  // Both requests share one connection.
  EXPECT_EQ(platform.Connections("http"), 1);
  EXPECT_EQ(platform.Connections("https"), 0);
}

// CF_HOME is set but empty here, which has to count like an unset one. HOME also ends in a slash,
// so the path to the configuration is built from a directory with a trailing separator.
TEST_F(Access, ConfigurationUnderHomeServesWhenCfHomeIsEmpty) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  e2e::TempDir elsewhere;
  // The first argument only fills the default for CF_HOME, which the environment at the end
  // replaces with the empty text. The configuration lies in the directory given as HOME.
  Run run = Plugin(elsewhere.path(), Refresh(newToken), {"update-file", "myapp", "..", "/l"},
                   {{"CF_HOME", ""}, {"HOME", home.string() + "/"}});
  EXPECT_EQ(run.outcome.out, kActionHeading + "Failed\n" + kHint);
  auto requests = platform.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The file was written with the old token, so the new one in the request shows that the refresh
  // took effect with the configuration under HOME as well.
  EXPECT_EQ(requests[1].Header("Authorization"), std::vector<std::string>{newToken});
}

TEST_F(Access, ApplicationNameIsSentAsAFormEncodedQueryValue) {
  struct Case {
    std::string name, query, guid;
  };
  // The expected values follow form encoding: a blank becomes "+", so a real plus sign has to
  // become %2B; the two UTF-8 bytes of the last letter are encoded one by one as %C3%BC; and a
  // percent sign becomes %25, so "a%3Ab" is sent as a%253Ab and is not taken for something already
  // encoded.
  const std::vector<Case> cases = {
      {"my app", "name%3Amy+app", "g-blank"},
      {"x&y=z+w/\xc3\xbc", "name%3Ax%26y%3Dz%2Bw%2F%C3%BC", "g-signs"},
      {"a%3Ab", "name%3Aa%253Ab", "g-percent"},
  };
  // All applications are added before the Platform is made from this state, and one platform then
  // serves all cases.
  PlatformState state = State();
  for (const auto& c : cases)
    state.apps.push_back({c.name, c.guid, "s-1", "STARTED", "dev", {{"h", "d.e"}}});
  Platform platform(state);
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform's list grows over the runs, so the number of earlier requests is the index of
    // this run's first one. The second case starts at 2, as the first has left a lookup and a
    // summary.
    std::size_t before = platform.Requests().size();
    Run run = Plugin(home, Refresh(newToken), {"update-file", c.name, "..", "/l"});
    EXPECT_EQ(run.outcome.out, "Updating file for app " + c.name +
                                   " in org org / space dev...\nFailed\n" + kHint);  // found
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].query, "q=" + c.query + "&inline-relations-depth=1");
    // The GUID differs from case to case, so this path proves that the name arrived intact and
    // matched its own application.
    EXPECT_EQ(requests[before + 1].path, "/v2/apps/" + c.guid + "/summary");
  }
}

TEST_F(Access, TraceShowsTheExchangesAndTheRoute) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  Run run =
      Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"}, {{"CF_TRACE", "true"}});
  const std::string& out = run.outcome.out;
  EXPECT_EQ(run.outcome.status, 1);

  const std::string query = "/v2/spaces/s-1/apps?q=name%3Amyapp&inline-relations-depth=1";
  // A list of landmarks, not the full output: other text may stand between two parts, but they
  // must come in this order. REQUEST and RESPONSE appear twice, for the lookup and for the
  // summary.
  const std::vector<std::string> inOrder = {
      "\nREQUEST: [",
      "GET " + query + " HTTP/1.1",
      "Authorization: [PRIVATE DATA HIDDEN]",
      "\nRESPONSE: [",
      "HTTP/1.1 200 OK",
      "\"guid\":\"g-1\"",
      "Successfully get the response from " + platform.plainUrl() + query + "\n",
      "\nREQUEST: [",
      "GET /v2/apps/g-1/summary HTTP/1.1",
      "\nRESPONSE: [",
      "\"host\":\"myapp\"",
      "Get the application URL myapp.apps.example.com.\n",
      "Failed\n" + kErrorLine + kNotBuilt + "\n",
  };
  // The position up to which the output has been matched. Each search starts there, so a part that
  // occurs only before its predecessor does not count.
  std::size_t at = 0;
  for (const auto& part : inOrder) {
    auto found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << part << "\n"
                                        << out;
    // Moves past the whole match, so the second "REQUEST: [" has to be another occurrence than the
    // first.
    at = found + part.size();
  }
  // After the last part the position equals the length of the output only if nothing follows the
  // error line.
  EXPECT_EQ(at, out.size()) << "the failure report is the last thing printed";
  EXPECT_EQ(count(out, "REQUEST: ["), 2u);
  EXPECT_EQ(count(out, "RESPONSE: ["), 2u);
  // The stamp has whole seconds and either Z or a numeric offset with a colon. The line ends in
  // the pattern demand that the heading stands alone on its line.
  std::regex stamp(R"(\nREQUEST: \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\]\n)");
  EXPECT_TRUE(std::regex_search(out, stamp)) << out;
}

// Failures that the check tells the user itself: no "Failed" report after them, and no
// error in the trace.
TEST_F(Access, ToldFailuresEndWithExitOneAndNothingMore) {
  // One platform serves all cases, and each case compares only the growth of its request count.
  Platform platform(State());
  const std::string url = platform.plainUrl();
  // The defaults describe a failure before the refresh: no command to the host and no request. A
  // case names only what differs, and a higher count tells how far its run gets.
  struct Case {
    std::string name;
    std::optional<CfConfig> config;  // nullopt: no configuration file at all
    std::string app = "myapp";
    // Nullopt and the empty text differ: the first lets the host write newToken, the second makes
    // the refresh leave an empty token behind.
    std::optional<std::string> refreshed{};  // what the host's refresh writes; the new token
    bool colour = false;
    std::string out{};
    std::size_t coreCommands = 0;
    std::size_t requests = 0;
    std::string traceHas{};  // "": nothing is written to the trace
  };
  // The variants come in pairs of an empty value and an unset one, as in noSpace and
  // spaceNameOnly. Both forms must lead to the same message.
  CfConfig noEndpoint = LoggedIn("");
  CfConfig noEndpointNoToken = LoggedIn("");
  noEndpointNoToken.target.reset();
  noEndpointNoToken.accessToken = "";
  CfConfig noToken = LoggedIn(url);
  noToken.accessToken = "";
  CfConfig noSpace = LoggedIn(url);
  noSpace.spaceGuid = "";
  CfConfig spaceNameOnly = LoggedIn(url);
  spaceNameOnly.spaceGuid.reset();

  // The cases follow the order of the checks. Endpoint, token and space are tested on the file as
  // it stands, before the host is asked for anything; then come the refreshed token and the
  // lookup. The case with neither endpoint nor token fixes which message wins when two values are
  // missing.
  const std::vector<Case> cases = {
      {.name = "NoConfigurationFile", .config = std::nullopt, .out = kNoEndpoint},
      {.name = "EmptyApplicationName",
       .config = LoggedIn(url),
       .app = "",
       .out = "The application name is missing\n"},
      {.name = "NoEndpoint", .config = noEndpoint, .out = kNoEndpoint},
      {.name = "EndpointIsCheckedBeforeToken", .config = noEndpointNoToken, .out = kNoEndpoint},
      {.name = "NoToken", .config = noToken, .out = kNotLoggedIn},
      {.name = "NoSpace", .config = noSpace, .out = kNoSpace},
      {.name = "NoSpaceGuidMember", .config = spaceNameOnly, .out = kNoSpace},
      {.name = "NoSpaceColoured",
       .config = noSpace,
       .colour = true,
       .out = "No org/space targeted, use '\x1b[1;33mcf target -o ORG -s SPACE\x1b[0m' to target "
              "an org and space\n"},
      {.name = "TokenEmptyAfterRefresh",
       .config = LoggedIn(url),
       .refreshed = "",
       .out = "Not able to load oAuth token\n",
       .coreCommands = 1},
      {.name = "ApplicationNotFound",
       .config = LoggedIn(url),
       .app = "ghost",
       .out = cannotRetrieve("ghost"),
       .coreCommands = 1,
       .requests = 1,
       .traceHas = "Can not retrieve application information: The string value that matches "
                   "key = resources cannot be found.\n"},
      {.name = "ApplicationOnlyInAnotherSpace",
       .config = LoggedIn(url),
       .app = "elsewhere",
       .out = cannotRetrieve("elsewhere"),
       .coreCommands = 1,
       .requests = 1},
      {.name = "ApplicationNotFoundColoured",
       .config = LoggedIn(url),
       .app = "ghost",
       .colour = true,
       .out = "\x1b[1;31mFailed\x1b[0m\nCan not retrieve the information of application "
              "\x1b[1;36mghost\x1b[0m\n",
       .coreCommands = 1,
       .requests = 1},
      // The refusal makes the plug-in ask cf once more for its token; cf gives the same one,
      // so the request is not sent again.
      {.name = "TokenRefusedByTheCloudController",
       .config = LoggedIn(url),
       .refreshed = "bearer stale",
       .out = cannotRetrieve("myapp"),
       .coreCommands = 2,
       .requests = 1,
       .traceHas = "Get 401 error response when retrieving application information: "
                   "map[code:1000 description:Invalid Auth Token "
                   "error_code:CF-InvalidAuthToken]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir home;
    // Without a configuration the run still gets an existing directory, only with nothing in it.
    auto cfHome = c.config ? e2e::WriteCfHome(home, *c.config) : home.path();
    std::size_t before = platform.Requests().size();
    auto trace = TraceFile();
    Run run =
        Plugin(cfHome, Refresh(c.refreshed.value_or(newToken)), {"update-file", c.app, "..", "/l"},
               {{"CF_TRACE", trace.string()}, {"CF_COLOR", c.colour ? "true" : "false"}});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, c.out);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_EQ(run.coreCommands.size(), c.coreCommands);
    EXPECT_EQ(platform.Requests().size() - before, c.requests);
    std::string traced = ReadIfThere(trace);
    EXPECT_EQ(traced.find(kErrorLine), std::string::npos) << traced;
    if (!c.traceHas.empty()) {
      EXPECT_NE(traced.find(c.traceHas), std::string::npos) << traced;
    }
    // A check that ends before the first request must leave the trace empty. This also holds for
    // TokenEmptyAfterRefresh, where the host has already been asked once.
    if (c.requests == 0) {
      EXPECT_EQ(traced, "");
    }
  }
}

// A platform that turned v2 off answers the lookup with 404 "V2 endpoints disabled": the
// failure says so after its usual lines, instead of leaving the user to look for a missing
// application. Another 404 keeps the usual lines alone.
TEST_F(Access, PlatformWithoutV2IsNamedAsTheCause) {
  // The second text differs from the first only by a line end, which must not hide the cause. The
  // third has the same status 404, so it proves that the text decides and not the status alone.
  for (const std::string body : {"V2 endpoints disabled", "V2 endpoints disabled\n", "Not Found"}) {
    SCOPED_TRACE(body);
    PlatformState state = State();
    state.script = {ScriptedReply{.method = "GET",
                                  .path = "/v2/spaces/s-1/apps",
                                  .status = 404,
                                  .headers = {{"Content-Type", "text/plain"}},
                                  .body = body}};
    Platform platform(state);
    auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
    Run run = Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"});
    EXPECT_EQ(run.outcome.status, 1);
    std::string expected = cannotRetrieve("myapp");
    // The explanation is added to the usual lines and does not replace them.
    if (body != "Not Found") {
      expected +=
          "The platform has turned off version 2 of the Cloud Controller API, which this "
          "plug-in needs; the platform's operator can turn it on again.\n";
    }
    EXPECT_EQ(run.outcome.out, expected);
  }
}

// When the host cannot deliver a token, the plug-in gives its general failure report and not one
// of the check's own messages. What follows "Failed" depends on the trace: the hint when there is
// none, the error itself when the trace goes to standard output.
TEST_F(Access, HostFailingTheRefreshIsReportedAsTheFailure) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  struct Case {
    std::string name;
    nlohmann::json entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RpcError",
       {{"args", {"oauth-token"}}, {"error", "You are not logged in. Use 'cf login'."}},
       "You are not logged in. Use 'cf login'."},
      {"CommandNotRun",
       {{"args", {"oauth-token"}}, {"success", false}},
       "Error executing cli core command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry has to be the only element of an array, as in Refresh().
    nlohmann::json script = {{"commands", {c.entry}}};
    Run quiet = Plugin(home, script, {"update-file", "myapp", "..", "/l"});
    EXPECT_EQ(quiet.outcome.status, 1);
    EXPECT_EQ(quiet.outcome.out, "Failed\n" + kHint);
    EXPECT_EQ(quiet.coreCommands, justTheRefresh);

    Run traced = Plugin(home, script, {"update-file", "myapp", "..", "/l"}, {{"CF_TRACE", "true"}});
    EXPECT_EQ(traced.outcome.status, 1);
    EXPECT_EQ(traced.outcome.out, "Failed\n" + kErrorLine + c.error + "\n");
  }
  // Covers all runs of the loop at once: the refresh comes before the lookup, so its failure keeps
  // every request from being sent.
  EXPECT_TRUE(platform.Requests().empty());
}

// A refresh after which the configuration no longer serves: the user is told that the token
// cannot be loaded, and the trace says why.
TEST_F(Access, ConfigurationBrokenByTheRefreshIsTracedWithItsReason) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  // The expected trace text names this file, so the path has to be put together just as the
  // plug-in reports it.
  const std::string path = (home / ".cf" / "config.json").string();
  struct Case {
    std::string name, content, traceHas;
  };
  const std::vector<Case> cases = {
      {"NotJson", "{\"AccessToken\": ",
       "Cannot reload the cf configuration after the token refresh: The cf configuration file "
       "at path: " +
           path + " cannot be read: "},
      {"TokenGone", R"({"Target": "x"})",
       "Cannot read the refreshed token: The string value that matches key = AccessToken "
       "cannot be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous run has left the broken content in the file. Without writing it anew, the next
    // case would start with that content and end before the refresh it is meant to test.
    e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
    auto trace = dir.path() / ("trace-" + c.name);
    // The host still gives the new token in its output, yet the run has to fail: the token is
    // taken from the reloaded file, which "configFile" fills with the case's content.
    nlohmann::json script = {
        {"commands",
         {{{"args", {"oauth-token"}}, {"output", {newToken}}, {"configFile", c.content}}}}};
    Run run =
        Plugin(home, script, {"update-file", "myapp", "..", "/l"}, {{"CF_TRACE", trace.string()}});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, "Not able to load oAuth token\n");
    EXPECT_EQ(run.coreCommands, justTheRefresh);
    std::string traced = ReadIfThere(trace);
    EXPECT_NE(traced.find(c.traceHas), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kErrorLine), std::string::npos) << traced;
  }
  EXPECT_TRUE(platform.Requests().empty());
}

// A depth of 2 gives "[[]]", which is valid JSON, as is any depth above zero. With 100000 levels
// the text is refused for its depth or its type and not for its syntax, and a parser that calls
// itself for each level would need that many stack frames.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Whatever the configuration file holds, the plug-in ends with a clear text, never a crash:
// a file that cannot be read counts as one without an endpoint.
TEST_F(Access, BrokenConfigurationFilesAreToldAsMissingValues) {
  Platform platform(State());
  const std::string url = platform.plainUrl();
  struct Case {
    std::string name, content, out;
  };
  // The contents get one step further from group to group: unreadable or without a usable Target,
  // then without a token, then without a space. A value of the wrong type, such as the number 5 or
  // a list holding the GUID, counts as missing and is not converted.
  const std::vector<Case> cases = {
      {"Empty", "", kNoEndpoint},
      {"NotJson", "Target=" + url, kNoEndpoint},
      {"Truncated", R"({"Target": ")" + url + R"(", "AccessToken": "bearer x)", kNoEndpoint},
      {"JsonArray", R"([{"Target": ")" + url + R"("}])", kNoEndpoint},
      {"JsonString", R"("Target")", kNoEndpoint},
      {"NestedDeeply", nested(100000), kNoEndpoint},
      {"TargetNotAString", R"({"Target": 5, "AccessToken": "t", "SpaceFields": {"GUID": "s-1"}})",
       kNoEndpoint},
      {"OnlyTarget", R"({"Target": ")" + url + R"("})", kNotLoggedIn},
      {"NoSpaceFields", R"({"Target": ")" + url + R"(", "AccessToken": "t"})", kNoSpace},
      {"SpaceGuidNotAString",
       R"({"Target": ")" + url + R"(", "AccessToken": "t", "SpaceFields": {"GUID": ["s-1"]}})",
       kNoSpace},
  };
  // All these runs must end before the host is asked for a token, hence the empty list of
  // commands.
  auto check = [&](const std::filesystem::path& cfHome, const std::string& out) {
    Run run = Plugin(cfHome, Refresh(newToken), {"update-file", "myapp", "..", "/l"});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, out);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_TRUE(run.coreCommands.empty());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir home;
    check(e2e::WriteCfHome(home, c.content), c.out);
  }
  {
    SCOPED_TRACE("ADirectory");
    e2e::TempDir home;
    // Here the path exists but is a directory, so opening or reading it as a file fails although a
    // test for existence would succeed.
    std::filesystem::create_directories(home.path() / ".cf" / "config.json");
    check(home.path(), kNoEndpoint);
  }
  EXPECT_TRUE(platform.Requests().empty());
}

// Cloud Controller replies that are broken in content or in transit end in a clear error.
// Each case has a space of its own, so that its scripted reply answers only its own run.
TEST_F(Access, MalformedRepliesEndInAClearError) {
  // Tells which of the two requests gets the broken reply. A case for the summary first needs a
  // proper answer to the lookup, which the platform then gives from its own applications.
  enum Stage { kQuery, kSummary };
  struct Case {
    std::string name;
    Stage stage;
    int status;
    std::string body;
    std::optional<int> cutAfter;
    std::string out;       // with the trace in a file
    std::string traceHas;  // in the trace file
  };
  // 5 << 20 is 5242880 characters. Unquoted they are no JSON; the cases that need valid JSON put
  // quotes around them.
  const std::string fiveMegabytes(5 << 20, 'x');
  const std::string told = cannotRetrieve("myapp");
  const std::string lookupFailed = "Can not retrieve application information: ";
  const std::string summaryFailed = kErrorLine + "Cannot get the application URL: ";
  // The output shows who reports the failure. An unusable answer to the lookup is told by the
  // check itself. A connection cut during the lookup and any failed summary end in the general
  // report, which is just "Failed" because the error goes to the trace file. The last case is the
  // counterpart: a large but valid summary must be read to the end and let the run reach the
  // action.
  const std::vector<Case> cases = {
      {"QueryNotJson", kQuery, 200, "<html>oops</html>", {}, told, lookupFailed},
      {"QueryTruncatedJson",
       kQuery,
       200,
       R"({"resources":[{"metadata":{"guid":"g-1")",
       {},
       told,
       lookupFailed},
      {"QueryNestedDeeply", kQuery, 200, nested(100000), {}, told, lookupFailed},
      {"QueryFiveMegabytes", kQuery, 200, "\"" + fiveMegabytes + "\"", {}, told, lookupFailed},
      {"QueryErrorNotJson",
       kQuery,
       500,
       "<html>Internal Server Error</html>",
       {},
       told,
       "Get 500 error response when retrieving application information: <html>Internal Server "
       "Error</html>\n"},
      {"QueryErrorFiveMegabytes",
       kQuery,
       502,
       fiveMegabytes,
       {},
       told,
       "Get 502 error response when retrieving application information: " + fiveMegabytes + "\n"},
      {"QueryErrorNestedDeeply",
       kQuery,
       500,
       nested(100000),
       {},
       told,
       "Get 500 error response when retrieving application information: "},
      {"QueryCutInTransit", kQuery, 200, R"({"resources":[{"metadata":{"guid":"g-1"}}]})", 10,
       "Failed\n", kErrorLine},
      {"SummaryNotJson", kSummary, 200, "not json", {}, "Failed\n", kErrorLine},
      {"SummaryTruncatedJson",
       kSummary,
       200,
       R"({"routes":[{"host":"myapp")",
       {},
       "Failed\n",
       kErrorLine},
      {"SummaryNestedDeeply", kSummary, 200, nested(100000), {}, "Failed\n", kErrorLine},
      {"SummaryErrorNestedDeeply", kSummary, 404, nested(100000), {}, "Failed\n", summaryFailed},
      {"SummaryErrorNotJson",
       kSummary,
       503,
       "upstream down",
       {},
       "Failed\n",
       summaryFailed + "upstream down\n"},
      {"SummaryWithoutRoutes",
       kSummary,
       200,
       R"({"routes":[],"state":"STARTED"})",
       {},
       "Failed\n",
       kErrorLine + "The host must not be empty.\n"},
      {"SummaryCutInTransit", kSummary, 200,
       R"({"routes":[{"host":"myapp","domain":{"name":"d.e"}}]})", 20, "Failed\n", kErrorLine},
      {"SummaryFiveMegabytesIsRead",
       kSummary,
       200,
       R"({"routes":[{"host":"myapp","domain":{"name":"d.e"}}],"pad":")" + fiveMegabytes + R"("})",
       {},
       kActionHeading + "Failed\n",
       "Get the application URL myapp.d.e.\nThe options of httpAction are map[expand:false "
       "restart:false]\n" +
           kErrorLine + kNotBuilt + "\n"},
  };

  PlatformState state = State();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string space = "s-" + c.name;
    const std::string guid = "g-" + c.name;
    // The application has the same name everywhere, but its space and GUID are derived from the
    // case. SummaryNotJson, for example, looks in s-SummaryNotJson, finds g-SummaryNotJson and so
    // asks for the one summary that is scripted for it.
    state.apps.push_back({"myapp", guid, space, "STARTED", "dev", {{"myapp", "d.e"}}});
    ScriptedReply reply;
    reply.path =
        c.stage == kQuery ? "/v2/spaces/" + space + "/apps" : "/v2/apps/" + guid + "/summary";
    reply.status = c.status;
    reply.body = c.body;
    reply.cutAfter = c.cutAfter;
    state.script.push_back(reply);
  }
  // Made only after the loop, when the state holds the applications and replies of all cases.
  Platform platform(state);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CfConfig config = LoggedIn(platform.plainUrl());
    // This single value selects the case: the space decides which lookup is answered and, through
    // the GUID found there, which summary.
    config.spaceGuid = "s-" + c.name;
    auto home = e2e::WriteCfHome(dir, config);
    auto trace = TraceFile();
    Run run = Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"},
                     {{"CF_TRACE", trace.string()}});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, c.out);
    EXPECT_EQ(run.outcome.err, "");
    std::string traced = ReadIfThere(trace);
    // Some traces hold a reply of five megabytes, so a failure prints only the last 2000
    // characters. The comparison comes first because subtracting from a shorter size would wrap
    // around.
    EXPECT_NE(traced.find(c.traceHas), std::string::npos)
        << traced.substr(traced.size() > 2000 ? traced.size() - 2000 : 0);
  }
}

TEST_F(Access, SummaryOfAnUnknownApplicationGivesTheCloudControllersText) {
  PlatformState state = State();
  ScriptedReply query;
  query.path = "/v2/spaces/s-1/apps";
  // The scripted lookup names an application that the platform does not have. Only the lookup is
  // scripted, so the summary request gets the platform's own error, whose code and description the
  // plug-in must pass on.
  query.body = R"({"resources":[{"metadata":{"guid":"ghost"}}]})";
  state.script.push_back(query);
  Platform platform(state);
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.plainUrl()));
  Run run =
      Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"}, {{"CF_TRACE", "true"}});
  EXPECT_EQ(run.outcome.status, 1);
  // Only the end is compared, since the trace of both exchanges comes before it on standard
  // output.
  EXPECT_TRUE(run.outcome.out.ends_with(
      "Failed\n" + kErrorLine +
      "Cannot get the application URL: map[code:100004 description:The app could not be found: "
      "ghost error_code:CF-AppNotFound]\n"))
      << run.outcome.out;
  ASSERT_EQ(platform.Requests().size(), 2u);
  EXPECT_EQ(platform.Requests()[1].path, "/v2/apps/ghost/summary");
}

// Which port and which protocol a run uses follows from the endpoint, SKIP_SSL and the
// trusted roots; every run uses one connection.
TEST_F(Access, EndpointChoosesPlainHttpOrVerifiedHttps) {
  Platform platform(State());
  const std::string plainPort = port(platform.plainUrl());
  const std::string httpsPort = port(platform.httpsUrl());
  const std::filesystem::path certDir = dir.path() / "certs";
  std::filesystem::create_directories(certDir);
  // The copy has an ordinary name and not the hash of its subject, by which OpenSSL looks up
  // certificates in a directory. The case thus passes only if the search does not depend on such
  // names.
  std::filesystem::copy_file(platform.caFile(), certDir / "sandbox.pem");
  const std::string ca = platform.caFile().string();
  struct Case {
    std::string name, target;
    e2e::Env env;
    std::string listener;
  };
  // The port shows which protocol was really spoken, as each listener has its own. An http
  // endpoint is raised to https, a loopback address goes plain even when written with https, and
  // SKIP_SSL counts only as the exact text "true", so "TRUE" keeps the verified connection.
  const std::vector<Case> cases = {
      {"HttpsTrustedThroughCertFile", platform.httpsUrl(), {{"SSL_CERT_FILE", ca}}, "https"},
      {"HttpsTrustedThroughCertDir",
       platform.httpsUrl(),
       {{"SSL_CERT_DIR", certDir.string()}},
       "https"},
      {"HttpIsMadeHttps", "http://localhost:" + httpsPort, {{"SSL_CERT_FILE", ca}}, "https"},
      {"SkipSslOnlyWhenExactlyTrue",
       platform.httpsUrl(),
       {{"SSL_CERT_FILE", ca}, {"SKIP_SSL", "TRUE"}},
       "https"},
      {"LoopbackAddressGoesPlain", "https://127.0.0.1:" + plainPort, {}, "http"},
      {"SkipSslGoesPlain", "https://localhost:" + plainPort, {{"SKIP_SSL", "true"}}, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, for the new target and also because the run before has changed
    // the token in the file.
    auto home = e2e::WriteCfHome(dir, LoggedIn(c.target));
    std::size_t before = platform.Requests().size();
    // Counted for the expected listener only. Together with the two listener checks below, the
    // difference of 1 shows that the lookup and the summary shared a connection.
    int connectionsBefore = platform.Connections(c.listener);
    Run run = Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"}, c.env);
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, kActionHeading + "Failed\n" + kHint);
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].listener, c.listener);
    EXPECT_EQ(requests[before + 1].listener, c.listener);
    EXPECT_EQ(requests[before + 1].path, "/v2/apps/g-1/summary");
    EXPECT_EQ(platform.Connections(c.listener) - connectionsBefore, 1);
  }
}

// Plugin() leaves the certificate variables unset and this test adds none, so the platform's
// authority is unknown to the run. The refresh still takes place, as it goes through the host and
// comes before the first connection.
TEST_F(Access, UntrustedCertificateFailsBeforeAnyRequestIsServed) {
  Platform platform(State());
  auto home = e2e::WriteCfHome(dir, LoggedIn(platform.httpsUrl()));
  auto trace = TraceFile();
  Run run = Plugin(home, Refresh(newToken), {"update-file", "myapp", "..", "/l"},
                   {{"CF_TRACE", trace.string()}});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, "Failed\n");
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(run.coreCommands, justTheRefresh);
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_GE(platform.Connections("https"), 1);  // it got as far as the handshake

  std::string traced = e2e::ReadFile(trace);
  // The request is traced before the connection stands, so it appears although the platform never
  // received it. Only the missing response tells that the exchange failed.
  EXPECT_EQ(count(traced, "REQUEST: ["), 1u);
  EXPECT_EQ(count(traced, "RESPONSE: ["), 0u);
  auto error = traced.find(kErrorLine);
  ASSERT_NE(error, std::string::npos) << traced;
  // The search starts at the error line, so the word must belong to the reported error and not to
  // the dump of the request before it.
  EXPECT_NE(traced.find("certificate", error), std::string::npos) << traced;
}

// Every road, traced to standard output and to a file, with tokens that occur nowhere else:
// neither the configured nor the refreshed token ever shows, while the trace says that it
// hid them.
enum class Road {
  // The values differ in where the run ends: after both requests, during one of them, or before
  // any is sent. Each end has its own messages through which a token could show.
  kHappy,
  kHttps,
  kUntrustedHttps,
  kTokenRefused,
  kApplicationNotFound,
  kSummaryFails,
  kReplyCut,
  kHostFailsRefresh,
  kTokenEmptyAfterRefresh,
  kSpaceMissing,
};

struct LeakCase {
  const char* name;
  Road road;
  bool traceToFile;
};

// GoogleTest finds this function through the argument's type, so it must stay in the same
// namespace as LeakCase. With it, a failing case is described in words and not as raw bytes.
void PrintTo(const LeakCase& c, std::ostream* os) {
  *os << c.name << (c.traceToFile ? " traced to a file" : " traced to standard output");
}

// Access supplies the platform, the tokens and the runs, the second base the parameter through
// GetParam().
class TokenLeak : public Access, public testing::WithParamInterface<LeakCase> {};

TEST_P(TokenLeak, TokensNeverShowAndTheTraceSaysItHidThem) {
  const Road road = GetParam().road;
  PlatformState state = State();
  if (road == Road::kSummaryFails) {
    state.script.push_back(
        {.path = "/v2/apps/g-1/summary", .status = 500, .body = R"({"error":"boom"})"});
  }
  if (road == Road::kReplyCut) {
    state.script.push_back(
        {.path = "/v2/apps/g-1/summary", .body = R"({"routes":[]})", .cutAfter = 3});
  }
  // The platform now expects another token, so the refreshed one is refused. It still travels in
  // the request and in the trace of that request.
  if (road == Road::kTokenRefused) state.token = "bearer something-else";
  Platform platform(state);

  // Both https roads use the same target. They differ only in SSL_CERT_FILE, which is set further
  // down for the one that is to trust the platform.
  CfConfig config =
      LoggedIn(road == Road::kHttps || road == Road::kUntrustedHttps ? platform.httpsUrl()
                                                                     : platform.plainUrl());
  if (road == Road::kSpaceMissing) config.spaceGuid = "";
  nlohmann::json script = Refresh(road == Road::kTokenEmptyAfterRefresh ? "" : newToken);
  // Turns the successful entry into a failing one. Its "output" still holds the new token, so the
  // road also covers an answer that carries both an error and a token.
  if (road == Road::kHostFailsRefresh) {
    script["commands"][0]["error"] = "The token could not be refreshed.";
    script["commands"][0].erase("accessToken");
  }
  e2e::Env env;
  if (road == Road::kHttps) env["SSL_CERT_FILE"] = platform.caFile().string();
  auto trace = TraceFile();
  env["CF_TRACE"] = GetParam().traceToFile ? trace.string() : "true";

  Run run = Plugin(
      e2e::WriteCfHome(dir, config), script,
      {"update-file", road == Road::kApplicationNotFound ? "ghost" : "myapp", "..", "/l"}, env);
  EXPECT_EQ(run.outcome.status, 1);
  const std::string traced = GetParam().traceToFile ? ReadIfThere(trace) : run.outcome.out;

  for (const std::string& token : {oldToken, newToken}) {
    // Only the part after "bearer " is searched for, so a token printed without its type is found
    // as well: of "bearer old-1f" the search uses "old-1f".
    const std::string secret = token.substr(token.find(' ') + 1);
    EXPECT_EQ(run.outcome.out.find(secret), std::string::npos) << run.outcome.out;
    EXPECT_EQ(run.outcome.err.find(secret), std::string::npos) << run.outcome.err;
    EXPECT_EQ(ReadIfThere(trace).find(secret), std::string::npos) << ReadIfThere(trace);
  }

  // The untrusted https road counts as sending, because its request is traced before the
  // connection fails. The three roads named here end at or before the refresh.
  const bool sendsRequests = road != Road::kHostFailsRefresh &&
                             road != Road::kTokenEmptyAfterRefresh && road != Road::kSpaceMissing;
  const std::size_t dumps = count(traced, "REQUEST: [");
  EXPECT_EQ(dumps > 0, sendsRequests) << traced;
  // One mark for each dumped request: a dump that left the header out would fail here, although it
  // would show no token either. On the roads without requests both numbers are 0.
  EXPECT_EQ(count(traced, "Authorization: [PRIVATE DATA HIDDEN]"), dumps) << traced;
  // The token did go out where a request reached the Cloud Controller.
  for (const auto& request : platform.Requests())
    EXPECT_EQ(request.Header("Authorization"), std::vector<std::string>{newToken});
}

// Crosses the ten roads with the two places for the trace, which gives twenty cases. A new value
// of Road has to be entered here too, or no test runs it.
std::vector<LeakCase> leakCases() {
  const std::vector<std::pair<const char*, Road>> roads = {
      {"Happy", Road::kHappy},
      {"Https", Road::kHttps},
      {"UntrustedHttps", Road::kUntrustedHttps},
      {"TokenRefused", Road::kTokenRefused},
      {"ApplicationNotFound", Road::kApplicationNotFound},
      {"SummaryFails", Road::kSummaryFails},
      {"ReplyCut", Road::kReplyCut},
      {"HostFailsRefresh", Road::kHostFailsRefresh},
      {"TokenEmptyAfterRefresh", Road::kTokenEmptyAfterRefresh},
      {"NoSpace", Road::kSpaceMissing},
  };
  std::vector<LeakCase> cases;
  for (const auto& [name, road] : roads) {
    cases.push_back({name, road, false});
    cases.push_back({name, road, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, TokenLeak, testing::ValuesIn(leakCases()),
                         [](const testing::TestParamInfo<LeakCase>& p) {
                           // The result becomes part of the test's name, such as
                           // HappyTracedToFile. GoogleTest requires these names to be unique and
                           // to consist of letters, digits and underscores, so the suffix is
                           // needed to tell the two cases of a road apart.
                           return std::string(p.param.name) +
                                  (p.param.traceToFile ? "TracedToFile" : "TracedToStdout");
                         });

}  // namespace
