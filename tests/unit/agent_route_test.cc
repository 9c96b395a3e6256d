// The route lookup against the fake platform: the summary's request, and what each answer
// of the Cloud Controller makes of the route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/infogetter.h"
#include "fake_run.h"

namespace {

using unit_test::kSummary;

class RouteLookup : public unit_test::FakeRunTest {};

TEST_F(RouteLookup, TheSummaryNamesTheRoute) {
  auto route = agent::GetAppUrlByGuid(unit_test::kAppGuid);
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(*route, unit_test::kRoute);
  // The token of the configuration, as it stands: the lookup asks the host for nothing.
  EXPECT_EQ(run->platform.Keys(), std::vector<std::string>{kSummary});
  EXPECT_EQ(run->platform.Last(kSummary).Header("Authorization"), unit_test::kToken);
  EXPECT_EQ(run->host.calls.size(), 0u);
}

TEST_F(RouteLookup, AnswersThatNameNoRouteAreErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // its start
  } cases[] = {
      {"refused", 404, R"({"description":"The app could not be found: G"})",
       "Cannot get the application URL: map[description:The app could not be found: G]"},
      {"not JSON", 200, "<html>", "parse error at line 1, column 1"},
      {"no route", 200, R"({"state":"STARTED","routes":[]})", "The host must not be empty."},
      // The route goes into every agent URL with the token: it must be a host name.
      {"a route that is no host name", 200,
       R"({"routes":[{"host":"evil.example/x?","domain":{"name":"d.e"}}]})",
       "The application's route \"evil.example/x?.d.e\" is not a host name with an optional "
       "port: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.On(kSummary, c.status, c.body);
    auto route = agent::GetAppUrlByGuid(unit_test::kAppGuid);
    ASSERT_FALSE(route.ok()) << *route;
    EXPECT_TRUE(route.error().message().starts_with(c.error)) << route.error().message();
  }

  Fresh();
  unit_test::FailingTransport failing(run->platform);
  failing.FailNth(1, "connection refused");
  run->Through(failing);
  auto route = agent::GetAppUrlByGuid(unit_test::kAppGuid);
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().message(),
            "Get \"https://api.example.com/v2/apps/G/summary\": connection refused");
}

}  // namespace
