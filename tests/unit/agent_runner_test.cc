#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "action/tunnelaction.h"
#include "agent/agent.h"
#include "agent/infogetter.h"

namespace {

// Records what the runner called, in order.
class Plain : public action::Action {
 public:
  explicit Plain(std::vector<std::string>& calls) : calls_(calls) {}
  base::Status Do() override {
    calls_.push_back("do");
    return {};
  }

 protected:
  std::vector<std::string>& calls_;
};

class Checked : public Plain, public action::Validator {
 public:
  Checked(std::vector<std::string>& calls, bool valid) : Plain(calls), valid_(valid) {}
  base::Status Validate() override {
    calls_.push_back("validate");
    if (valid_) return {};
    return base::Error("invalid");
  }

 private:
  bool valid_;
};

TEST(DoAction, ValidatesFirstAndStopsOnAFailedValidation) {
  std::vector<std::string> calls;
  Plain plain(calls);
  EXPECT_TRUE(agent::DoAction(&plain).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"do"}));

  calls.clear();
  Checked good(calls, true);
  EXPECT_TRUE(agent::DoAction(&good).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"validate", "do"}));

  calls.clear();
  Checked bad(calls, false);
  base::Status status = agent::DoAction(&bad);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid");
  EXPECT_EQ(calls, (std::vector<std::string>{"validate"}));

  EXPECT_EQ(agent::DoAction(nullptr).error().message(), "The action must not be nil.");
}

TEST(CreateTunnelConnection, NeedsAnActionWithAnIdBeforeAnyConnection) {
  EXPECT_EQ(agent::CreateTunnelConnection(nullptr).error().message(),
            "The Tunnel action must not be nil.");

  // As the factory makes it for a command without a name; were it to connect, port 1
  // would refuse.
  action::ActionMetadata md;
  md.SupportConcurrency = true;
  md.Pattern = "/nimbara-tunnel";
  md.State = "active";
  md.IsTunnel = true;
  action::ActionParams params;
  params.Type = "lifecycleTunnel";
  params.Token = "bearer t";
  params.Args = {"127.0.0.1:1", "myapp"};
  std::ostringstream out;
  action::TunnelAction tunnel(md, params, out);
  auto made = agent::CreateTunnelConnection(&tunnel);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(),
            "The action ID must not be an empty string or the action args must be set");
}

TEST(GetAppUrlByGuid, EmptyGuidIsRefusedBeforeAnyRequest) {
  EXPECT_EQ(agent::GetAppUrlByGuid("").error().message(),
            "The application's GUID must not be empty.");
}

}  // namespace

namespace {

TEST(RouteFromSummary, FirstHostAndFirstDomainName) {
  struct Case {
    const char* summary;
    const char* route;  // nullptr: "The host must not be empty."
  } cases[] = {
      {R"({"routes":[{"host":"a","domain":{"name":"d.e"}}]})", "a.d.e"},
      {R"({"routes":[]})", nullptr},
      {R"({"state":"STARTED"})", nullptr},
      {R"({"routes":[{"host":"","domain":{"name":"d"}},{"host":"b","domain":{"name":"d"}}]})",
       nullptr},
      {R"({"routes":[{"host":"a","domain":{}}]})", "a"},
      {R"({"routes":[{"domain":{"name":"d1"}},{"host":"b","domain":{"name":"d2"}}]})", "b.d1"},
      {R"({"routes":[{"host":7},{"host":"c"}]})", "c"},
  };
  for (const Case& c : cases) {
    auto route = agent::RouteFromSummary(util::Json::parse(c.summary));
    if (c.route) {
      ASSERT_TRUE(route.ok()) << c.summary << ": " << route.error().message();
      EXPECT_EQ(*route, c.route) << c.summary;
    } else {
      ASSERT_FALSE(route.ok()) << c.summary;
      EXPECT_EQ(route.error().message(), "The host must not be empty.");
    }
  }
}

}  // namespace
