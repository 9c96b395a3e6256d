#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "action/agenturl.h"
#include "action/utilitylifecyleaction.h"
#include "cf_home.h"
#include "scripted_http.h"
#include "terminal/color.h"

namespace {

using Names = std::vector<std::string>;

// The handler's and the utility's name: the command's last own argument, the element before
// the application.
TEST(ActionParams, LastArgumentIsTheElementBeforeTheApplication) {
  struct Case {
    Names args;
    std::string name;
  } cases[] = {
      {{"r.example.com", "myapp"}, ""},  // never the route
      {{"r.example.com", "u1", "myapp"}, "u1"},
      {{"r.example.com", "u1", "u2", "myapp"}, "u2"},
      {{"r.example.com", "reload", "myapp"}, "reload"},
      {{"r.example.com", "reload", "other", "myapp"}, "other"},
      {{"r.example.com", "", "myapp"}, ""},
      {{"myapp"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((action::ActionParams{"", "", "", c.args, {}}.LastArgument()), c.name)
        << testing::PrintToString(c.args);
  }
}

TEST(UtilityArgs, ListSplitsAtEveryCommaAndKeepsEmptyParts) {
  struct Case {
    std::string names;
    Names parts;
  } cases[] = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {"a b,c", {"a b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action::SplitUtilityNames(c.names), c.parts) << c.names;
  }
}

TEST(UtilityArgs, ListQueryEncodesEachNameOnItsOwn) {
  struct Case {
    Names names;
    std::string query;
  } cases[] = {
      {{"a", "b"}, "names=a&names=b"},
      {{"a", ""}, "names=a&names="},
      {{"", ""}, "names=&names="},
      // A name cannot add a parameter, end the query or start a fragment.
      {{"x&names=y", "a b", "c/d?e#f", ".."},
       "names=x%26names%3Dy&names=a+b&names=c%2Fd%3Fe%23f&names=.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action::UtilityNamesQuery(c.names), c.query);
  }
}

TEST(SegmentName, OnlyTheDotSegmentsAreRefused) {
  struct Case {
    std::string what, name, error;  // error empty: allowed
  } cases[] = {
      {"utility", "..", "The utility name '..' is not allowed"},
      {"handler", ".", "The handler name '.' is not allowed"},
      {"handler", "..", "The handler name '..' is not allowed"},
      {"utility", "", ""},
      {"utility", "...", ""},
      {"handler", "../x", ""},  // encoded as one segment: ..%2Fx
      {"handler", "a.b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.name);
    base::Status status = action::CheckSegmentName(c.what, c.name);
    EXPECT_EQ(status.ok(), c.error.empty());
    if (!status.ok()) {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(UtilityListing, StatusInGenericTextAfterSixBlanks) {
  terminal::InitColorSupport("false", false);
  struct Case {
    const char* report;
    std::string line;
  } cases[] = {
      {R"({"status":"running"})", "u      running\n"},
      {R"({"status":null})", "u      <nil>\n"},
      {R"({})", "u      <nil>\n"},
      {R"({"status":3.5,"other":1})", "u      3.5\n"},
      {R"({"status":true})", "u      true\n"},
      {R"({"status":{"b":[1,"x"],"a":null}})", "u      map[a:<nil> b:[1 x]]\n"},
  };
  for (const auto& c : cases) {
    auto line = action::UtilityLine("u", util::Json::parse(c.report));
    ASSERT_TRUE(line.ok()) << c.report;
    EXPECT_EQ(*line, c.line) << c.report;
  }

  terminal::InitColorSupport("true", false);
  auto coloured = action::UtilityLine("u", util::Json::parse(R"({"status":"up"})"));
  terminal::InitColorSupport("false", false);
  ASSERT_TRUE(coloured.ok());
  EXPECT_EQ(*coloured, "\x1b[1;36mu\x1b[0m      up\n");  // the status stays plain
}

TEST(UtilityListing, SeveralUtilitiesOneLineEach) {
  terminal::InitColorSupport("false", false);
  auto lines = action::UtilityLines(
      util::Json::parse(R"({"b":{"status":"stopped"},"a":{"status":"running"},"c":{}})"));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, "a      running\nb      stopped\nc      <nil>\n");

  auto none = action::UtilityLines(util::Json::parse("{}"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(UtilityListing, ReportsOfTheWrongKindAreErrors) {
  for (const char* report : {R"([{"status":"x"}])", R"("running")", "null", "7"}) {
    auto lines = action::UtilityLines(util::Json::parse(report));
    ASSERT_FALSE(lines.ok()) << report;
    EXPECT_EQ(lines.error().message(), "The utility report is not a JSON object.");
    EXPECT_FALSE(action::UtilityLine("u", util::Json::parse(report)).ok()) << report;
  }
  auto member = action::UtilityLines(util::Json::parse(R"({"a":{"status":"x"},"b":"running"})"));
  ASSERT_FALSE(member.ok());
  EXPECT_EQ(member.error().message(), "The report of the utility b is not a JSON object.");
}

// Runs the action against a host configuration of its own; the agent is never reached.
class UtilityAction : public testing::Test {
 protected:
  void SetUp() override {
    terminal::InitColorSupport("false", false);
    WriteConfig(
        R"({"OrganizationFields":{"GUID":"og","Name":"o"},"SpaceFields":{"Name":"s","AllowSSH":false}})");
  }
  void WriteConfig(const std::string& content) { home_.Load(content); }

  base::Status Run(const std::string& id, Names args) {
    action::ActionParams params;
    params.Id = id;
    params.Type = "utilitylifecycle";
    params.Token = "bearer t";
    params.Args = std::move(args);
    action::UtilityLifecycleAction utility(params, out);
    EXPECT_TRUE(utility.Validate().ok());
    return utility.Do();
  }

  std::ostringstream out;

 private:
  unit_test::CfHome home_;
};

TEST_F(UtilityAction, UnknownCommandIsAnErrorWithNothingPrinted) {
  base::Status status = Run("query-utilities", {"127.0.0.1:1", "myapp"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The command 'query-utilities' is not recognized");
  EXPECT_EQ(out.str(), "");
}

TEST_F(UtilityAction, MissingOrganisationOrSpaceEndsBeforeTheHeading) {
  for (const char* config :
       {R"({"SpaceFields":{"Name":"s"}})", R"({"OrganizationFields":{"Name":"o"}})"}) {
    WriteConfig(config);
    out.str("");
    base::Status status = Run("start-utility", {"127.0.0.1:1", "u", "myapp"});
    EXPECT_FALSE(status.ok()) << config;
    EXPECT_EQ(out.str(), "") << config;
  }
}

TEST_F(UtilityAction, DotSegmentNamesAreRefusedAfterTheHeading) {
  base::Status status = Run("stop-utility", {"127.0.0.1:1", "..", "myapp"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The utility name '..' is not allowed");
  EXPECT_EQ(out.str(), "Stoping the utility .. of app myapp in org o / space s...\n");

  out.str("");
  status = Run("query-utility", {"127.0.0.1:1", ".", "myapp"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The utility name '.' is not allowed");
  EXPECT_EQ(out.str(), "Query the utility . of app myapp in org o / space s...\n");
}

TEST_F(UtilityAction, UnreachableAgentIsToldAndReturned) {
  // A bound socket that does not listen refuses every connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string route = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  base::Status status = Run("install-utility", {route, "u", "myapp"});
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.error().message(), "");
  EXPECT_EQ(out.str(),
            "Install the utility u of app myapp in org o / space s...\n"
            "Could not get response from the remote application.\n");

  out.str("");
  status = Run("query-utility", {route, "myapp"});
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(out.str(),
            "Query the utilities of app myapp in org o / space s...\n"
            "Could not get response from the remote application.\n");
  ::close(fd);
}

TEST_F(UtilityAction, RepliesArePrintedOrReturnedAsTheirStatusSays) {
  struct Case {
    std::string id;
    Names args;
    int status;
    std::string body;
    std::string sent;     // method and URL
    std::string printed;  // after the heading
    const char* error;    // nullptr: success
  } cases[] = {
      {"query-utility",
       {"r.example.com", "u", "myapp"},
       200,
       R"({"status":"running"})",
       "GET https://r.example.com/VKOAGENT/v2/management/runtime/utilities/u",
       "OK\n\nGetting the utility u for app myapp in org o / space s...\nu      running\n",
       nullptr},
      {"query-utility",
       {"r.example.com", "a,b c", "myapp"},
       200,
       R"({"b c":{"status":"stopped"},"a":{}})",
       "GET https://r.example.com/VKOAGENT/v2/management/runtime/utilities?names=a&names=b+c",
       "OK\n\nGetting utilities for app myapp in org o / space s...\na      <nil>\nb c      "
       "stopped\n",
       nullptr},
      {"query-utility",
       {"r.example.com", "myapp"},
       200,
       "[1]",
       "GET https://r.example.com/VKOAGENT/v2/management/runtime/utilities",
       "OK\n\n",
       "The utility report is not a JSON object."},
      {"start-utility",
       {"r.example.com", "u", "myapp"},
       200,
       "",
       "PUT https://r.example.com/VKOAGENT/v2/management/runtime/utilities/u/start",
       "The utitly u of app myapp started.\n\n",
       nullptr},
      {"uninstall-utility",
       {"r.example.com", "u", "myapp"},
       404,
       R"({"error":"no u"})",
       "PUT https://r.example.com/VKOAGENT/v2/management/runtime/utilities/u/uninstall",
       "",
       "map[error:no u]"},
      {"stop-utility",
       {"r.example.com", "u", "myapp"},
       500,
       "stopping failed",
       "PUT https://r.example.com/VKOAGENT/v2/management/runtime/utilities/u/stop",
       "",
       "stopping failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.sent);
    out.str("");
    unit_test::ScriptedHttp http;
    http.Reply(c.status, c.body);
    base::Status status = Run(c.id, c.args);
    EXPECT_EQ(http.Lines(), Names{c.sent});
    EXPECT_EQ(http.sent().front().Header("Authorization"), "bearer t");
    const std::string printed = out.str();
    const std::size_t headingEnd = printed.find('\n') + 1;
    EXPECT_EQ(printed.substr(headingEnd), c.printed);
    ASSERT_EQ(status.ok(), c.error == nullptr) << (status.ok() ? "" : status.error().message());
    if (c.error != nullptr) {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

}  // namespace
