// The mode probe's retry budgets: a Cloud Controller that never answers, or answers with
// replies that decide nothing, gets the number of retries the caller allowed and no more,
// 2 s apart (on the test's clock). A budget that is not spent would have a switch
// probe for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "action/probes.h"
#include "fake_clock.h"
#include "resource/runscope.h"
#include "scripted_http.h"

namespace {

struct Budget {
  const char* name;
  std::vector<int> replies;  // status codes; 0 for a transport failure
  int retries;
  std::size_t requests;  // how many the probe sends
  const char* result;    // the mode, or the start of the error
};

TEST(GetAppMode, RetriesAsManyTimesAsAllowedAndNoMore) {
  const std::vector<int> silent(50, 0);
  const std::vector<int> starting(50, 400);
  std::vector<int> failingThenStarting(3, 0);
  failingThenStarting.insert(failingThenStarting.end(), 50, 400);
  const Budget cases[] = {
      {"no retries, silent", silent, 0, 1, "refused"},
      {"silent Cloud Controller", silent, 3, 4, "refused"},
      {"a reply that decides nothing", starting, 0, 1, "starting"},
      {"replies that decide nothing", starting, 3, 4, "Cannot determine the application's mode"},
      // A retry that gets a reply takes nothing from the budget: 1 + 3 + 3 requests.
      {"failures first, then undecided replies", failingThenStarting, 5, 7,
       "Cannot determine the application's mode"},
      {"a failure, then two replies of 500",
       {0, 500, 500, 500},
       1,
       3,
       "Cannot determine the application's mode"},
      {"dev after two undecided replies", {400, 400, 200}, 15, 3, "dev"},
      {"normal after a failure", {0, 404}, 15, 2, "normal"},
  };
  for (const Budget& c : cases) {
    SCOPED_TRACE(c.name);
    unit_test::FakeClock clock;
    const resource::RunScope run({.clock = &clock});
    unit_test::ScriptedHttp http;
    for (int status : c.replies) {
      if (status == 0) {
        http.Fail("Get \"https://api.example.com\": refused");
      } else {
        http.Reply(status, status == 400 ? R"({"description":"starting"})" : "");
      }
    }
    auto mode = action::GetAppMode(0, "https://api.example.com", "g-1", "bearer t", c.retries);
    EXPECT_EQ(http.sent().size(), c.requests);
    const std::string got = mode.ok() ? *mode : mode.error().message();
    EXPECT_NE(got.find(c.result), std::string::npos) << got;
    // Every retry waits 2 s first, and nothing else waits.
    EXPECT_EQ(clock.Slept(),
              std::vector<std::chrono::milliseconds>(c.requests - 1, std::chrono::seconds(2)));
  }
}

}  // namespace
