// The real plug-in binary run by the sandbox host as `cf` runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "platform.h"

namespace {

using e2e::HostOptions;
using e2e::RunHost;

// Baseline that the tests start from. Colour is pinned off so that expected texts hold no escape
// sequences, and CF_TRACE is entered without a value; a test that needs either one assigns over
// the entry in env.
HostOptions plain() {
  HostOptions options;
  options.env = {{"CF_COLOR", "false"}, {"CF_TRACE", std::nullopt}};
  return options;
}

// One row of the expected command table. A row that leaves out options gets an empty map, which
// the test takes to mean that the metadata must carry null there.
struct ExpectedCommand {
  std::string name, help, usage;
  std::map<std::string, std::string> options = {};
};

// Runs the host's metadata call, which leaves what it decoded in a JSON file, and compares that
// with a table written out by hand. Rows are matched by position, so a new command must go into
// the table at the same place where the plug-in registers it.
TEST(Metadata, GoDecodesNameVersionAndTheFifteenCommandsInOrder) {
  e2e::TempDir dir;
  HostOptions options = plain();
  options.metadataOut = dir.path() / "metadata.json";
  e2e::Outcome outcome = RunHost(options, "metadata");
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");

  auto meta = nlohmann::json::parse(e2e::ReadFile(*options.metadataOut));
  EXPECT_EQ(meta["Name"], "tarnwick");
  EXPECT_EQ(meta["Version"], nlohmann::json({{"Major", 1}, {"Minor", 1}, {"Build", 0}}));
  EXPECT_EQ(meta["LibraryVersion"], nlohmann::json({{"Major", 0}, {"Minor", 0}, {"Build", 0}}));

  // Both delete commands describe their restart option with this same text.
  const std::string deletes = "Restart the application runtime after file deletes";
  const std::vector<ExpectedCommand> want = {
      {"mode", "Show the application mode and runtime status, change the mode to dev or normal",
       "cf mode <appName> [<dev|normal>]"},
      {"update-file",
       "Update files in the remote application",
       "cf update-file <appName> <remotePath> <localPath>",
       {{"expand", "Indicate whether the uploaded files need to be extracted"},
        {"restart", "Restart the application runtime after file updates"}}},
      {"delete-file",
       "Delete file or directory in the remote application",
       "cf delete-file <appName> <remotePath>",
       {{"restart", deletes}}},
      {"delete-files",
       "Delete files in the remote application",
       "cf delete-files <appName> <remotePath>,<remotePath>,...",
       {{"restart", deletes}}},
      {"start-inplace", "Start the remote application without destroying the container",
       "cf start-inplace appName"},
      {"stop-inplace", "Stop the remote application without destroying the container",
       "cf stop-inplace appName"},
      {"restart-inplace", "Restart the remote application without destroying the container",
       "cf restart-inplace appName"},
      {"invoke-handler", "Invoke the handler in the remote application container",
       "cf invoke-handler <appName> <handlerName>"},
      {"apply-increment", "Apply increment change in the remote application container",
       "cf apply-increment <appName>"},
      {"start-utility", "Start the application's utility", "cf start-utility appName"},
      {"stop-utility", "Stop the application's utility", "cf stop-utility appName"},
      {"restart-utility", "Restart the application's utility", "cf restart-utility appName"},
      {"query-utility", "query the application's utility", "cf query-utility appName"},
      {"install-utility", "install the application's utility", "cf install-utility appName"},
      {"uninstall-utility", "uninstall the application's utility", "cf uninstall-utility appName"},
  };
  // A wrong count has to stop the test here. Indexing past the end of a non-const JSON array would
  // append null entries, and looking up a member in one of those through the const reference would
  // throw instead of giving a readable failure.
  ASSERT_EQ(meta["Commands"].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = meta["Commands"][i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got["Name"], want[i].name);
    EXPECT_EQ(got["Alias"], "");
    EXPECT_EQ(got["HelpText"], want[i].help);
    EXPECT_EQ(got["UsageDetails"]["Usage"], want[i].usage);
    if (want[i].options.empty()) {
      // A command without options must have null here, as Go's JSON encoder writes a nil map, and
      // not an empty object.
      EXPECT_TRUE(got["UsageDetails"]["Options"].is_null());
    } else {
      // The map converts to a JSON object, so the option names and texts are compared but not the
      // order of the options.
      EXPECT_EQ(got["UsageDetails"]["Options"], nlohmann::json(want[i].options));
    }
  }
}

// One command line with its expected result. The name also becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores only.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string outStart;  // what standard output begins with
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, PrintsAndExitsAsTheUserExpects) {
  e2e::Outcome outcome = RunHost(plain(), "run", GetParam().args);
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.out << outcome.err;
  // Compares only the beginning, since help texts go on after it: for the lone mode command that
  // is the first 20 characters. Output shorter than outStart is taken whole by substr and then
  // fails the comparison.
  EXPECT_EQ(outcome.out.substr(0, GetParam().outStart.size()), GetParam().outStart) << outcome.out;
}

// Expected when the arguments do not fit the command: update-file with two of its three arguments,
// or mode with "Dev", since mode names are matched with their case.
const std::string kHint =
    "Use cf <help> [<command>] or cf [<command>] <--help|-h> to show the usage.\n";

// Asking for help exits with 0, whether through a lone command name, --help after an argument, or
// no command at all. Wrong arguments and unknown options exit with 1, and an unknown option prints
// its own heading and the command's help instead of the hint.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        CommandLineCase{"LoneCommandNameShowsHelp", {"mode"}, 0, "NAME:\n   mode - Show"},
        // cf itself never passes -h, --help or --h to a plug-in: it prints the help from
        // the metadata it stored. The plug-in still answers them, as run here in the raw.
        CommandLineCase{"HelpOption",
                        {"invoke-handler", "myapp", "--help"},
                        0,
                        "NAME:\n   invoke-handler - Invoke the handler"},
        CommandLineCase{"MissingArguments", {"update-file", "myapp", "/r"}, 1, kHint},
        CommandLineCase{"InvalidMode", {"mode", "myapp", "Dev"}, 1, kHint},
        CommandLineCase{"RejectedOption",
                        {"start-utility", "myapp", "--force"},
                        1,
                        "Incorrect Usage.\n\nNAME:\n   start-utility - Start the application's"},
        CommandLineCase{"NoCommandShowsTheApplicationHelp", {}, 0, "NAME:\n   cf - Manage"}),
    [](const testing::TestParamInfo<CommandLineCase>& p) { return p.param.name; });

// A run whose road fails: the user is logged in and targeted, but the host cannot refresh
// the token. Nothing reaches the platform, so no stand-in is needed.
class FailureReport : public testing::Test {
 protected:
  // Builds options for a run that gets past the login and target checks and then fails at the
  // token. Each call writes the same files again, so a test can call it in a loop and change the
  // environment of each copy.
  HostOptions failingRun() const {
    HostOptions options = plain();
    options.env["CF_HOME"] =
        e2e::WriteCfHome(dir_, e2e::CfConfig{"http://127.0.0.1:9", "bearer t", "org", "sg", "sp"})
            .string();
    // Makes the host answer the oauth-token command with this error. The trace tests below expect
    // its text word for word.
    options.script = dir_.Write(
        "script.json",
        R"({"commands":[{"args":["oauth-token"],"error":"Token refresh is not possible"}]})");
    return options;
  }
  // The options hold only paths into this directory, so it has to outlive the run.
  e2e::TempDir dir_;
};

// Covers the three ways of having no trace: no value, "false" and "FALSE". The user then sees the
// hint but not the reason for the failure.
TEST_F(FailureReport, WithoutTraceShowsFailedAndTheHint) {
  for (const char* value : {"", "false", "FALSE"}) {
    HostOptions options = failingRun();
    // The empty string stands for leaving the valueless entry from plain() alone; it does not set
    // CF_TRACE to an empty text.
    if (*value) options.env["CF_TRACE"] = value;
    e2e::Outcome outcome = RunHost(options, "run", {"restart-inplace", "myapp"});
    EXPECT_EQ(outcome.status, 1) << value;
    EXPECT_EQ(outcome.out, "Failed\nPlease enable CF_TRACE for diagnoses\n") << value;
  }
}

TEST_F(FailureReport, ColouredWhenColourIsOn) {
  HostOptions options = failingRun();
  options.env["CF_COLOR"] = "true";
  e2e::Outcome outcome = RunHost(options, "run", {"restart-inplace", "myapp"});
  EXPECT_EQ(outcome.out,
            "\x1b[1;31mFailed\x1b[0m\nPlease enable \x1b[1;36mCF_TRACE\x1b[0m for diagnoses\n");
}

// "true" in any of these spellings sends the trace to standard output, where the error takes the
// place of the hint.
TEST_F(FailureReport, WithTraceOnStandardOutputEndsInTheError) {
  for (const char* value : {"true", "TRUE", "True"}) {
    HostOptions options = failingRun();
    options.env["CF_TRACE"] = value;
    e2e::Outcome outcome = RunHost(options, "run", {"restart-inplace", "myapp"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Failed\nThe following error occured: Token refresh is not possible\n")
        << value;
  }
}

// Any value other than a spelling of true or false is taken as a file path. The test does not
// create the Logs directory, so the plug-in must do so, and the error goes to the file while
// standard output keeps only "Failed".
TEST_F(FailureReport, TraceFilePathIsUsedAsTyped) {
  std::filesystem::path path = dir_.path() / "Logs" / "Trace.LOG";
  HostOptions options = failingRun();
  options.env["CF_TRACE"] = path.string();
  e2e::Outcome outcome = RunHost(options, "run", {"restart-inplace", "myapp"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "Failed\n");
  EXPECT_EQ(e2e::ReadFile(path), "The following error occured: Token refresh is not possible\n");
  // The mixed-case path would show up here in lower case if the value were folded for the
  // true/false comparison and then used as the path.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
}

// The host's uninstall call must end with 0 and print nothing on either stream.
TEST(HostCalls, UninstallExitsQuietly) {
  e2e::Outcome outcome = RunHost(plain(), "uninstall");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

// Here the host's port turns connections down, so the plug-in cannot reach the host at all. The
// message is expected on standard output, not on standard error.
TEST(HostCalls, RefusedPortFailsAfterRetries) {
  HostOptions options = plain();
  options.refuse = true;
  e2e::Outcome outcome = RunHost(options, "run", {"mode", "myapp"});
  EXPECT_EQ(outcome.status, 1);
  // The port differs from run to run, so the text before it and the reason after it are checked
  // separately.
  EXPECT_TRUE(outcome.out.starts_with("the connection to cf failed: dial tcp 127.0.0.1:"))
      << outcome.out;
  EXPECT_NE(outcome.out.find("connect: connection refused"), std::string::npos) << outcome.out;
}

}  // namespace
