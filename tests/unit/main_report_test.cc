#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cf_home.h"
#include "main/plugin.h"
#include "resource/runscope.h"
#include "scoped_env.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace {

// The trace, when a case wants one, goes to standard output as CF_TRACE=true has it, in a
// run's scope of the test.
class ReportFailureTest : public testing::Test {
 protected:
  void SetUp() override { terminal::InitColorSupport("false", false); }

  const std::unique_ptr<trace::Printer> stdoutTrace_ = trace::NewStreamLogger(std::cout);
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
    const resource::RunScope run({.logger = c.tracing ? stdoutTrace_.get() : nullptr});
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
  const resource::RunScope run({.logger = stdoutTrace_.get()});
  std::ostringstream console;
  entry::ReportFailure(base::Error::Told(), true, console);
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The host stores the metadata and prints it later, into pipes as well: no colour in it,
// even with colour forced on, and the run's decision is back afterwards.
TEST(MetadataTest, TextsArePlainWhateverTheColourDecision) {
  terminal::InitColorSupport("true", true);
  const host::PluginMetadata metadata = entry::Metadata();
  ASSERT_EQ(metadata.Commands.size(), 15u);
  EXPECT_EQ(metadata.Commands[0].HelpText,
            "Show the application mode and runtime status, change the mode to dev or normal");
  for (const host::Command& command : metadata.Commands) {
    SCOPED_TRACE(command.Name);
    std::string texts = command.Name + command.HelpText + command.UsageDetails.Usage;
    for (const auto& [name, help] : command.UsageDetails.Options)
      texts += name + help;
    EXPECT_EQ(texts.find('\x1b'), std::string::npos) << texts;
  }
  EXPECT_EQ(terminal::HeaderColor("dev"), "\x1b[1;38mdev\x1b[0m");
  terminal::InitColorSupport("false", false);
}

class NoHost final : public host::CliConnection {
 public:
  base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>&) override {
    return base::Error("no host in this test");
  }
};

// A command run decides its colours before it prints anything, with the host's setting
// between CF_COLOR and the terminal: the plug-in's own help (`cf mode` alone) shows it.
TEST(RunColourTest, HelpFollowsCfColorThenTheHostsSetting) {
  struct Row {
    std::optional<std::string> cfColor;
    std::optional<std::string> colorEnabled;  // null: no configuration file at all
    bool colour;
  };
  const bool terminal = terminal::TerminalSupportsColors();
  const Row rows[] = {
      {std::nullopt, "\"true\"", true}, {std::nullopt, "\"false\"", false},
      {"true", "\"false\"", true},      {"false", "\"true\"", false},
      {"yes", "\"true\"", true},        {std::nullopt, "\"\"", terminal},
      {std::nullopt, "true", terminal}, {std::nullopt, std::nullopt, terminal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("CF_COLOR=" + row.cfColor.value_or("<unset>") +
                 " ColorEnabled=" + row.colorEnabled.value_or("<no file>"));
    unit_test::CfHome home;
    if (row.colorEnabled) home.Write("{\"ColorEnabled\": " + *row.colorEnabled + "}");
    unit_test::ScopedEnv cfColor("CF_COLOR", row.cfColor);
    NoHost host;
    testing::internal::CaptureStdout();
    const int status = entry::NimbaraRuntimeManageCli().Run(host, {"mode"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("NAME:\n   mode - Show the application mode"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[1;38mdev\x1b[0m") != std::string::npos, row.colour) << out;
  }
  terminal::InitColorSupport("false", false);
}

}  // namespace
