#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/result.h"

namespace {

// Each step records that it ran, so a test sees where a failure stopped the road.
struct Road {
  std::string steps;
  int calls = 0;

  base::Result<int> number(bool fail) {
    ++calls;
    if (fail) return base::Error("no number");
    return 7;
  }
  base::Status told(bool fail) {
    ++calls;
    if (fail) return base::Error::Told();
    return {};
  }

  base::Result<std::string> assign(bool failNumber) {
    TRY_ASSIGN(int n, number(failNumber));
    steps += "assigned;";
    std::string text = "n=";
    TRY_ASSIGN(text, base::Result<std::string>(text + std::to_string(n)));
    return text;
  }
  base::Status check(bool failTold) {
    TRY(told(failTold));
    steps += "checked;";
    return {};
  }
};

TEST(Try, TheValueGoesOnAndTheExpressionRunsOnce) {
  Road road;
  auto text = road.assign(false);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "n=7");
  EXPECT_EQ(road.steps, "assigned;");
  EXPECT_EQ(road.calls, 1);

  ASSERT_TRUE(road.check(false).ok());
  EXPECT_EQ(road.steps, "assigned;checked;");
  EXPECT_EQ(road.calls, 2);
}

TEST(Try, AFailureReturnsAtOnceAndUnchanged) {
  Road road;
  auto text = road.assign(true);  // Result<int> failing inside a Result<std::string>
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "no number");
  EXPECT_FALSE(text.error().told());

  auto status = road.check(true);  // a told failure stays told: the entry prints nothing
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().told());
  EXPECT_EQ(status.error().message(), "");
  EXPECT_EQ(road.steps, "");
  EXPECT_EQ(road.calls, 2);
}

base::Result<std::unique_ptr<int>> boxed(bool fail) {
  if (fail) return base::Error("no box");
  return std::make_unique<int>(42);
}

base::Result<int> unboxed(bool fail) {
  TRY_ASSIGN(std::unique_ptr<int> box, boxed(fail));
  return *box + 1;
}

TEST(Try, AMoveOnlyValueIsMovedOut) {
  auto value = unboxed(false);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 43);
  auto failed = unboxed(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no box");
}

// A failure told where it happens prints its text as given, and the entry adds nothing.
TEST(Told, PrintsTheTextAsItIsAndMarksTheFailure) {
  std::ostringstream out;
  base::Error told = base::Error::Told(out, "Not logged in\n");
  EXPECT_EQ(out.str(), "Not logged in\n");
  EXPECT_TRUE(told.told());
  EXPECT_EQ(told.message(), "");
}

}  // namespace
