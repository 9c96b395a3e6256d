#include <gtest/gtest.h>

#include <string>

#include "action/agenturl.h"

namespace {

using action::AgentUrl;

TEST(AgentUrl, FixedTextAsWrittenTypedTextEncoded) {
  const std::string base = "https://app.example.com/VKOAGENT/";
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {AgentUrl("app.example.com", "v2").Path("/management/runtime/utilities").str(),
       base + "v2/management/runtime/utilities"},
      {AgentUrl("app.example.com", "v1").Path("/management/runtime/health").str(),
       base + "v1/management/runtime/health"},
      // A typed name stays one segment: it can neither add a segment nor start a query.
      {AgentUrl("app.example.com", "v2").Path("/h").Segment("a b/c?d#e%").str(),
       base + "v2/h/a%20b%2Fc%3Fd%23e%25"},
      {AgentUrl("app.example.com", "v2").Path("/u").Segment("x").Path("/start").str(),
       base + "v2/u/x/start"},
      // A typed path keeps its slashes; every part is encoded on its own.
      {AgentUrl("app.example.com", "v1").Path("/files").Segments("srv/my dir/a#1").str(),
       base + "v1/files/srv/my%20dir/a%231"},
      {AgentUrl("app.example.com", "v1").Path("/files").Segments("").str(), base + "v1/files/"},
      {AgentUrl("app.example.com", "v2").Path("/u").Query("names=a&names=b%26c").str(),
       base + "v2/u?names=a&names=b%26c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
