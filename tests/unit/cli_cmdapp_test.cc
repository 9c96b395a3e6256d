/*
 * Runs whole command lines through cli::NewCmdApp and compares the outcome, a parsed CmdApp or an
 * Exit with its status, along with the exact text written to the output and error streams. A table
 * pairs each argument list with its expected result, and one parameterised test walks it against
 * help texts spelled out in full. Two separate tests cover the type and id of the commands other
 * than mode, and the coloured form of the mode description. Colour support is state shared by the
 * whole process, so each test sets it before it compares any text.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdapp.h"
#include "cli/cmds.h"
#include "terminal/color.h"

namespace cli {

// Googletest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of CmdApp. Without it a failed comparison would show raw bytes instead of the fields.
void PrintTo(const CmdApp& app, std::ostream* os) {
  *os << "CmdApp{app=" << app.TargetAppName << " type=" << app.CmdType << " id=" << app.cmdName
      << " args=[";
  for (const auto& arg : app.args)
    *os << arg << ";";
  *os << "] flags=";
  // Absent flags and an empty map are different values: the first prints "none", the second prints
  // nothing after "flags=".
  if (!app.flags) *os << "none";
  // The value_or call returns a map by value and the loop keeps that temporary alive, so absent
  // flags just give zero rounds.
  for (const auto& [name, value] : app.flags.value_or(action::OptionMap{})) {
    *os << name << "=";
    // The option value is a variant, and visit streams whichever alternative it holds; a switch
    // that is on comes out as "restart=1;".
    std::visit([os](const auto& v) { *os << v; }, value);
    *os << ";";
  }
  *os << "}";
}

void PrintTo(const Exit& exit, std::ostream* os) {
  *os << "Exit{" << exit.status << "}";
}

}  // namespace cli

namespace {

using cli::CmdApp;
using cli::Exit;
using Flags = action::OptionMap;

// Compared byte for byte, tabs included. The tab count brings the descriptions to one column at
// stops of eight: "   mode" is 7 characters wide and needs three tabs to reach column 24, "
// invoke-handler" is 17 wide and needs one.
const std::string kAppHelp =
    "NAME:\n"
    "   cf - Manage the application runtime in Nimbara remotely, for Velkora and VKO Node.js "
    "only\n"
    "\n"
    "USAGE:\n"
    "   cf [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.1.0\n"
    "\n"
    "COMMANDS:\n"
    "   mode\t\t\tShow the application mode and runtime status, change the mode to dev or "
    "normal\n"
    "   update-file\t\tUpdate the files in the remote application.\n"
    "   delete-file\t\tDelete the file or director in the remote application.\n"
    "   delete-files\t\tDelete the files in the remote application.\n"
    "   invoke-handler\tInvoke the handler in the remote application container\n"
    "   apply-increment\tApply increment change in the remote application container\n"
    "   start-inplace\tStart the remote application without destroying the container.\n"
    "   stop-inplace\t\tStop the remote application without destroying the container.\n"
    "   restart-inplace\tRestart the remote application without destroying the container.\n"
    "   start-utility\tStart the application's utility.\n"
    "   stop-utility\t\tStop the application's utility.\n"
    "   restart-utility\tRestart the application's utility.\n"
    "   query-utility\tQuery the application's utility.\n"
    "   install-utility\tInstall the application's utility.\n"
    "   uninstall-utility\tUninstall the application's utility.\n"
    "   help, h\t\t\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --log-level\t\t\tSet the log level for global logger. The default value is 'info' and "
    "the supported values are: fatal, error, warning, info, debug, trace.\n"
    "   --log-file\t\t\tSet the log file path.\n"
    "   --log-append\t\t\tIf true, the new log items are appended to the end of the existing "
    "log file.\n"
    "   --log-format-microsecond\tIf true, the time header of each log item contains  "
    "microsecond.\n"
    "   --log-format-fullpath\tIf true, the time header of each log item contains the full file "
    "path.\n"
    "   --help, -h\t\t\tshow help\n"
    "   --version, -v\t\tprint the version\n";

// A command without options has no OPTIONS section at all, and its help ends right after the usage
// line.
const std::string kModeHelp =
    "NAME:\n"
    "   mode - Show the application mode and runtime status, change the mode to dev or normal\n"
    "\n"
    "USAGE:\n"
    "   cf mode <appName> [<dev|normal>]\n";

const std::string kUpdateFileHelp =
    "NAME:\n"
    "   update-file - Update the files in the remote application.\n"
    "\n"
    "USAGE:\n"
    "   cf update-file <appName> <remotePath> <localPath>\n"
    "\n"
    "OPTIONS:\n"
    "   --expand\tIndicate whether the uploaded files need to be extracted. The default value "
    "is false.\n"
    "   --restart\tRestart the application runtime after the remote files are updated, "
    "typically it is used to to apply the changes.\n";

// The --restart text here has a comma after "typically" that the one of update-file lacks, so the
// two can't share a constant.
const std::string kDeleteFileHelp =
    "NAME:\n"
    "   delete-file - Delete the file or director in the remote application.\n"
    "\n"
    "USAGE:\n"
    "   cf delete-file <appName> <remotePath>\n"
    "\n"
    "OPTIONS:\n"
    "   --restart\tRestart the application runtime after the remote files are updated, "
    "typically, it is used to to apply the changes.\n";

const std::string kInvokeHandlerHelp =
    "NAME:\n"
    "   invoke-handler - Invoke the handler in the remote application container\n"
    "\n"
    "USAGE:\n"
    "   cf invoke-handler <appName> <handlername>\n";

// An empty argument part leaves a blank at the end of the usage line.
const std::string kStartUtilityHelp =
    "NAME:\n"
    "   start-utility - Start the application's utility.\n"
    "\n"
    "USAGE:\n"
    "   cf start-utility <appName> \n";

// The help command has no description, which leaves "help - " with a trailing blank; its usage
// line holds a sentence instead of a synopsis.
const std::string kHelpHelp =
    "NAME:\n"
    "   help - \n"
    "\n"
    "USAGE:\n"
    "   Shows a list of commands or help for one command\n";

// Expected on the output stream with status 1 when arguments are missing or a mode name is not
// known. A rejected option gives the full help instead, see incorrectUsage.
const std::string kUsageHint =
    "Use cf <help> [<command>] or cf [<command>] <--help|-h> to show the usage.\n";

// Builds what a rejected option prints: the help of the command, or of the whole application for a
// global option, between a heading and one extra newline. It is expected on the output stream, not
// on the error stream.
std::string incorrectUsage(const std::string& help) {
  return "Incorrect Usage.\n\n" + help + "\n";
}

// Leaving out flags means that the command takes no options. A command that has options carries
// all of them even when none was given, so delete-file without --restart expects {"restart",
// false} and not an absent map.
CmdApp parsed(std::string app, std::string type, std::string id, std::vector<std::string> args,
              std::optional<Flags> flags = std::nullopt) {
  return CmdApp{std::move(app), std::move(type), std::move(id), std::move(args), std::move(flags)};
}

// One command line and all that it should cause. The name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct LineCase {
  const char* name;
  // The words after the program name; "cf" itself is not among them.
  std::vector<std::string> osArgs;
  std::variant<CmdApp, Exit> expected;
  std::string out;
  // Empty by default, since few cases write to the error stream.
  std::string err = "";
};

// Keeps the parameter short in googletest's listing and failure messages, where the whole help
// text would otherwise appear.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// The table copies the help strings during static initialisation, which runs from top to bottom in
// a file, so they must stay above it. A lone command name shows its help, which is why "mode --"
// is needed to reach the missing-argument case. Leading plain words are passed over up to the
// first option, and after the options the next plain word ends them: in "update-file myapp
// --restart /r --expand /l" the switch restart is set, while "--expand" stays an argument between
// "/r" and "/l".
const LineCase kLines[] = {
    // Help.
    {"EmptyLineShowsAppHelp", {}, Exit{0}, kAppHelp},
    {"LoneNameShowsCommandHelp", {"mode"}, Exit{0}, kModeHelp},
    {"LoneNameWithOptions", {"update-file"}, Exit{0}, kUpdateFileHelp},
    {"LoneUnknownNameShowsNothing", {"nosuch"}, Exit{0}, ""},
    {"DashDashHelp", {"invoke-handler", "myapp", "--help"}, Exit{0}, kInvokeHandlerHelp},
    {"DashH", {"delete-file", "-h", "myapp"}, Exit{0}, kDeleteFileHelp},
    {"DashHelp", {"start-utility", "myapp", "-help"}, Exit{0}, kStartUtilityHelp},
    {"DashDashH", {"update-file", "myapp", "/r", "/l", "--h"}, Exit{0}, kUpdateFileHelp},
    {"HelpCommand", {"help", "update-file"}, Exit{0}, kUpdateFileHelp},
    {"HelpCommandShortName", {"h", "mode"}, Exit{0}, kModeHelp},
    {"HelpOnHelp", {"help", "help"}, Exit{0}, kHelpHelp},
    {"HelpWithoutTopicShowsAppHelp", {"help", "--"}, Exit{0}, kAppHelp},
    {"UnknownHelpTopic", {"help", "nosuch"}, Exit{3}, "", "No help topic for 'nosuch'\n"},
    {"UnknownCommand", {"nosuch", "myapp"}, Exit{3}, "", "No help topic for 'nosuch'\n"},

    // Global options stand before the command name.
    {"GlobalVersion", {"--version", "x"}, Exit{0}, "cf version 1.1.0\n"},
    {"GlobalHelp", {"-h", "mode"}, Exit{0}, kAppHelp},
    {"GlobalTextOptionTakesItsValue",
     {"--log-level", "debug", "mode", "myapp"},
     parsed("myapp", "mode", "status", {}),
     ""},
    {"UndefinedGlobalOption", {"--bogus", "mode"}, Exit{1}, incorrectUsage(kAppHelp)},

    // Missing arguments.
    {"ModeWithoutApp", {"mode", "--"}, Exit{1}, kUsageHint},
    {"UpdateFileMissingLocalPath", {"update-file", "myapp", "/r"}, Exit{1}, kUsageHint},
    {"InvokeHandlerMissingHandler", {"invoke-handler", "myapp"}, Exit{1}, kUsageHint},

    // mode.
    {"ModeStatus", {"mode", "myapp"}, parsed("myapp", "mode", "status", {}), ""},
    {"ModeDev", {"mode", "myapp", "dev"}, parsed("myapp", "mode", "dev", {}), ""},
    {"ModeNormal", {"mode", "myapp", "normal"}, parsed("myapp", "mode", "normal", {}), ""},
    {"ModeExtraIgnored", {"mode", "myapp", "dev", "extra"}, parsed("myapp", "mode", "dev", {}), ""},
    {"ModeIsCaseSensitive", {"mode", "myapp", "Dev"}, Exit{1}, kUsageHint},

    // Options and positional arguments.
    {"OptionsAfterArguments",
     {"update-file", "myapp", "/r", "/l", "--expand"},
     parsed("myapp", "lifecycleHttp", "update-file", {"/r", "/l"},
            Flags{{"expand", true}, {"restart", false}}),
     ""},
    {"OptionsBeforeArguments",
     {"update-file", "--expand=false", "-restart", "myapp", "/r", "/l"},
     parsed("myapp", "lifecycleHttp", "update-file", {"/r", "/l"},
            Flags{{"expand", false}, {"restart", true}}),
     ""},
    {"OptionBetweenArgumentsKeepsTheirOrder",
     {"update-file", "myapp", "--restart", "/r", "/l"},
     parsed("myapp", "lifecycleHttp", "update-file", {"/r", "/l"},
            Flags{{"expand", false}, {"restart", true}}),
     ""},
    {"OptionsEndAtFirstArgumentAfterThem",
     {"update-file", "myapp", "--restart", "/r", "--expand", "/l"},
     parsed("myapp", "lifecycleHttp", "update-file", {"/r", "--expand", "/l"},
            Flags{{"expand", false}, {"restart", true}}),
     ""},
    {"DoubleDashEndsOptions",
     {"delete-file", "--restart", "--", "-app", "/r"},
     parsed("-app", "lifecycleHttp", "delete-file", {"/r"}, Flags{{"restart", true}}),
     ""},
    {"DoubleDashAfterApp",
     {"delete-file", "myapp", "--", "--restart"},
     parsed("myapp", "lifecycleHttp", "delete-file", {"--restart"}, Flags{{"restart", false}}),
     ""},
    {"LoneDashIsAnArgument",
     {"start-inplace", "myapp", "-", "x"},
     parsed("myapp", "lifecycle", "start-inplace", {"-", "x"}),
     ""},
    {"CommaListIsOneArgument",
     {"delete-files", "myapp", "/a,/b"},
     parsed("myapp", "lifecycleHttp", "delete-files", {"/a,/b"}, Flags{{"restart", false}}),
     ""},
    {"ExtraWordsArePassedOn",
     {"start-inplace", "myapp", "extra"},
     parsed("myapp", "lifecycle", "start-inplace", {"extra"}),
     ""},
    {"HelpOptionSetFalseRunsTheCommand",
     {"stop-utility", "myapp", "-h=false"},
     parsed("myapp", "utilitylifecycle", "stop-utility", {}),
     ""},

    // Rejected options.
    {"UndefinedOption",
     {"start-utility", "myapp", "--force"},
     Exit{1},
     incorrectUsage(kStartUtilityHelp)},
    {"BadFlagSyntax",
     {"update-file", "myapp", "/r", "/l", "---expand"},
     Exit{1},
     incorrectUsage(kUpdateFileHelp)},
    {"BadBooleanValue",
     {"delete-file", "myapp", "/r", "--restart=yes"},
     Exit{1},
     incorrectUsage(kDeleteFileHelp)},
    {"OptionOfAnotherCommand", {"mode", "myapp", "--expand"}, Exit{1}, incorrectUsage(kModeHelp)},
};

// Fixture that fixes the colour state for every row of the table.
class NewCmdAppTest : public testing::TestWithParam<LineCase> {
 protected:
  // With colour on, the mode description carries escape sequences and the plain help texts would
  // no longer match, so colour is switched off whatever an earlier test left behind.
  void SetUp() override { terminal::InitColorSupport("false", false); }
};

// Output and errors go to separate streams, so a message sent to the wrong one fails the case even
// if its text is right.
TEST_P(NewCmdAppTest, ParsesTheCommandLine) {
  const auto& c = GetParam();
  std::ostringstream out;
  std::ostringstream err;
  const auto result = cli::NewCmdApp(c.osArgs, out, err);
  // Comparing the variants checks first that both hold the same alternative, then its fields, so
  // an Exit never equals a CmdApp.
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), c.err);
}

// The outer param is googletest's record of the instance and the inner one is the LineCase, whose
// name labels the test.
INSTANTIATE_TEST_SUITE_P(Lines, NewCmdAppTest, testing::ValuesIn(kLines),
                         [](const auto& param) { return std::string(param.param.name); });

// Every command reaches its action family, with its own name as the action id.
TEST(CommandTableTest, EveryCommandHasItsTypeAndId) {
  terminal::InitColorSupport("false", false);
  // The mode command is left out because its id comes from its second argument (status, dev or
  // normal) and not from its own name.
  const std::pair<const char*, const char*> kTypes[] = {
      {"update-file", "lifecycleHttp"},
      {"delete-file", "lifecycleHttp"},
      {"delete-files", "lifecycleHttp"},
      {"invoke-handler", "invokehandler"},
      {"apply-increment", "applyincrementalchange"},
      {"start-inplace", "lifecycle"},
      {"stop-inplace", "lifecycle"},
      {"restart-inplace", "lifecycle"},
      {"start-utility", "utilitylifecycle"},
      {"stop-utility", "utilitylifecycle"},
      {"restart-utility", "utilitylifecycle"},
      {"query-utility", "utilitylifecycle"},
      {"install-utility", "utilitylifecycle"},
      {"uninstall-utility", "utilitylifecycle"},
  };
  for (const auto& [name, type] : kTypes) {
    SCOPED_TRACE(name);
    std::ostringstream out;
    // One stream takes both output and errors, so the assertion below can show whatever was
    // printed. The application name and two paths are enough for the greediest command,
    // update-file, which needs three arguments.
    const auto result = cli::NewCmdApp({name, "myapp", "/r", "/l"}, out, out);
    // Has to stop the test on failure, because std::get on the other alternative throws.
    ASSERT_TRUE(std::holds_alternative<CmdApp>(result)) << out.str();
    const auto& app = std::get<CmdApp>(result);
    EXPECT_EQ(app.CmdType, type);
    EXPECT_EQ(app.cmdName, name);
    // The application name is taken off the front, and only the words after it remain as
    // arguments.
    EXPECT_EQ(app.args, (std::vector<std::string>{"/r", "/l"}));
  }
}

TEST(ModeDescriptionTest, ModeNamesInHeaderColourWhenColourIsOn) {
  // The only test here with colour on; the escape sequences wrap just the two mode names.
  terminal::InitColorSupport("true", false);
  const std::string description =
      "Show the application mode and runtime status, change the mode to \x1b[1;38mdev\x1b[0m or "
      "\x1b[1;38mnormal\x1b[0m";
  // Relies on mode being the first row of the table; the assertion on its name ends the test if
  // the order changes.
  const cli::CommandRow& mode = cli::CommandRows().front();
  ASSERT_EQ(mode.name, "mode");
  EXPECT_EQ(mode.Description(), description);
  EXPECT_EQ(mode.HostHelp(), description);
  std::ostringstream out;
  // A lone command name prints its help and exits with 0, so this shows the coloured description
  // arriving in the printed page too.
  EXPECT_EQ(cli::NewCmdApp({"mode"}, out, out), (std::variant<CmdApp, Exit>(Exit{0})));
  EXPECT_EQ(out.str(), "NAME:\n   mode - " + description +
                           "\n\nUSAGE:\n   cf mode <appName> [<dev|normal>]\n");
  // The setting outlives the test, so it is switched back for those that run later in the same
  // process.
  terminal::InitColorSupport("false", false);
}

}  // namespace
