// The access check against the fake platform and host: what is missing on the user's side
// is told, the token is renewed through the host before the lookup, and each answer of the
// lookup decides the GUID or the failure that is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_run.h"
#include "security/securitymanager.h"
#include "util/http.h"

namespace {

using unit_test::FakeRun;
using unit_test::kLookup;
using unit_test::kToken;
using Calls = std::vector<std::vector<std::string>>;

const Calls kRefresh{{"oauth-token"}};
const std::string kFound = R"({"resources":[{"metadata":{"guid":"G"}}]})";

class AccessCheck : public unit_test::FakeRunTest {};

TEST_F(AccessCheck, WhatIsMissingIsToldAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string app;
    std::string config;
    std::string told;
    Calls host;  // the core commands asked for
  } cases[] = {
      {"no application name", "", FakeRun::Config(), "The application name is missing\n", {}},
      {"no endpoint",
       "myapp",
       FakeRun::Config(kToken, {}, {"Target"}),
       "No API endpoint set, use 'cf api' to target an endpoint\n",
       {}},
      {"an empty endpoint",
       "myapp",
       FakeRun::Config(kToken, {{"Target", R"("")"}}),
       "No API endpoint set, use 'cf api' to target an endpoint\n",
       {}},
      {"not logged in",
       "myapp",
       FakeRun::Config(""),
       "Not logged in, use 'cf login' to log in\n",
       {}},
      {"no space",
       "myapp",
       FakeRun::Config(kToken, {}, {"SpaceFields"}),
       "No org/space targeted, use 'cf target -o ORG -s SPACE' to target an org and space\n",
       {}},
      // The older spelling of the space's GUID is no target without its GUID either.
      {"a space without its GUID",
       "myapp",
       FakeRun::Config(kToken, {{"SpaceFields", R"({"Name":"s"})"}}),
       "No org/space targeted, use 'cf target -o ORG -s SPACE' to target an org and space\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->Configure(c.config);
    auto guid = security::CanAccessApp(c.app, out);
    ASSERT_FALSE(guid.ok());
    EXPECT_TRUE(guid.error().told());
    EXPECT_EQ(out.str(), c.told);
    EXPECT_EQ(run->host.calls, c.host);
    EXPECT_EQ(run->platform.sent().size(), 0u);
  }
}

// The lookup goes out with the token that cf holds after its refresh.
TEST_F(AccessCheck, TheTokenIsRenewedBeforeTheLookup) {
  run->host.onRefresh = [this] { run->Rewrite(FakeRun::Config("bearer renewed")); };
  auto guid = security::CanAccessApp("myapp", out);
  ASSERT_TRUE(guid.ok()) << guid.error().message();
  EXPECT_EQ(*guid, "G");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run->host.calls, kRefresh);
  EXPECT_EQ(run->platform.Keys(), std::vector<std::string>{kLookup});
  EXPECT_EQ(run->platform.Last(kLookup).Header("Authorization"), "bearer renewed");

  // A refresh after which the file holds no token leaves nothing to look up with.
  Fresh();
  run->host.onRefresh = [this] { run->Rewrite(FakeRun::Config("")); };
  auto none = security::CanAccessApp("myapp", out);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().told());
  EXPECT_EQ(out.str(), "Not able to load oAuth token\n");
  EXPECT_EQ(run->platform.sent().size(), 0u);

  // The host's failure comes back unchanged, nothing told.
  Fresh();
  run->host.Fail("oauth-token", "You are not logged in. Use 'cf login'.");
  auto failed = security::CanAccessApp("myapp", out);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().told());
  EXPECT_EQ(failed.error().message(), "You are not logged in. Use 'cf login'.");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run->platform.sent().size(), 0u);
}

TEST_F(AccessCheck, TheLookupsAnswerDecides) {
  const std::string notFound = "Failed\nCan not retrieve the information of application myapp\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string told;  // "": found
  } cases[] = {
      {"found", 200, kFound, ""},
      {"the first of several", 200,
       R"({"resources":[{"metadata":{"guid":"G"}},{"metadata":{"guid":"H"}}]})", ""},
      {"no such application", 200, R"({"total_results":0,"resources":[]})", notFound},
      {"a reply that is no JSON", 200, "<html>", notFound},
      {"refused", 403, R"({"description":"not authorized"})", notFound},
      // Platforms can switch v2 off: the user learns that it is the platform, not the app.
      {"v2 switched off", 404, "V2 endpoints disabled\n",
       notFound + "The platform has turned off version 2 of the Cloud Controller API, which this "
                  "plug-in needs; the platform's operator can turn it on again.\n"},
      {"another 404", 404, "not here", notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.On(kLookup, c.status, c.body);
    auto guid = security::CanAccessApp("myapp", out);
    EXPECT_EQ(out.str(), c.told);
    ASSERT_EQ(guid.ok(), c.told.empty());
    if (guid.ok()) {
      EXPECT_EQ(*guid, "G");
    } else {
      EXPECT_TRUE(guid.error().told());
    }
  }

  // The name goes into the query as one value, whatever it holds.
  Fresh();
  const std::string odd = "GET /v2/spaces/g/apps?q=name%3Amy+app%26q%3Dx&inline-relations-depth=1";
  run->platform.On(odd, 200, kFound);
  auto guid = security::CanAccessApp("my app&q=x", out);
  ASSERT_TRUE(guid.ok()) << out.str();
  EXPECT_EQ(run->platform.Keys(), std::vector<std::string>{odd});

  // A transport failure comes back unchanged, nothing told.
  Fresh();
  unit_test::FailingTransport failing(run->platform);
  failing.FailKey(kLookup, "EOF");
  run->Through(failing);
  auto lost = security::CanAccessApp("myapp", out);
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(lost.error().told());
  EXPECT_EQ(lost.error().message(), "Get \"" + unit_test::kApi +
                                        "/v2/spaces/g/apps?q=name%3Amyapp&inline-relations-"
                                        "depth=1\": EOF");
  EXPECT_EQ(out.str(), "");
}

// A 401 to a token in use for a while: one refresh through the host, one retry with the
// token it gave; a token refused again is not renewed a second time.
TEST_F(AccessCheck, ARefusedTokenIsRenewedThroughTheHostOnce) {
  security::RenewTokensOnRefusal();
  run->host.onRefresh = [this] { run->Rewrite(FakeRun::Config("bearer renewed")); };
  const std::string summary = unit_test::kApi + "/v2/apps/G/summary";
  run->platform.OnInTurn(unit_test::kSummary, {{401, "expired"}, {200, "fine"}});
  auto reply = util::SendGetRequest(summary, kToken, {}, true);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "fine");
  ASSERT_EQ(run->platform.sent().size(), 2u);
  EXPECT_EQ(run->platform.sent()[0].Header("Authorization"), kToken);
  EXPECT_EQ(run->platform.sent()[1].Header("Authorization"), "bearer renewed");
  EXPECT_EQ(run->host.calls, kRefresh);

  run->platform.On(unit_test::kSummary, 401, "expired");
  auto again = util::SendGetRequest(summary, kToken, {}, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->statusCode, 401);
  EXPECT_EQ(run->platform.sent().size(), 4u);  // the renewal is remembered: no second refresh
  EXPECT_EQ(run->host.calls, kRefresh);
}

}  // namespace
