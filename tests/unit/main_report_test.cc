/*
 * Checks what entry::ReportFailure writes to the console stream it is given and what reaches
 * standard output through the trace logger, with colour off so that the expected text holds no
 * escape codes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "main/plugin.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace {

class ReportFailureTest : public testing::Test {
 protected:
  void SetUp() override { terminal::InitColorSupport("false", false); }
  // The logger outlives the test that set it; the empty-message test sets none and relies on this
  // reset.
  void TearDown() override { trace::NewLogger(""); }
};

TEST_F(ReportFailureTest, MessageGoesToTheTraceAndTheHintOnlyWithoutTracing) {
  struct Case {
    bool tracing;
    std::string console, trace;
  } cases[] = {
      {false, "Failed\nPlease enable CF_TRACE for diagnoses\n", ""},
      {true, "Failed\n", "The following error occured: boom\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    trace::NewLogger(c.tracing ? "true" : "");
    std::ostringstream console;
    entry::ReportFailure(base::Error("boom"), c.tracing, console);
    EXPECT_EQ(console.str(), c.console);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
  }
}

TEST_F(ReportFailureTest, AnEmptyMessageIsStillReported) {
  std::ostringstream console;
  entry::ReportFailure(base::Error(""), false, console);
  EXPECT_EQ(console.str(), "Failed\nPlease enable CF_TRACE for diagnoses\n");
}

TEST_F(ReportFailureTest, AFailureAlreadyToldIsNotReportedAgain) {
  testing::internal::CaptureStdout();
  trace::NewLogger("true");
  std::ostringstream console;
  // Tracing is on here because only then could a message also show up in the trace; both outputs
  // must stay empty.
  entry::ReportFailure(base::Error::Told(), true, console);
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
