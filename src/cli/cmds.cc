/*
 * Describes the commands as rows of one constant table and builds from them what the framework
 * runs. constructCmds makes a command per row, with a routine that checks the positional arguments
 * and fills the caller's CmdApp. A routine that returns nullopt has accepted the command line; one
 * that returns a status has printed the usage hint. CommandRows hands out the same rows, whose
 * host texts are kept apart from the help texts. Routines refer to the row and the CmdApp without
 * copying them, so both must outlive the commands.
 */
#include "cli/cmds.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/color.h"

namespace cli {

namespace {

// The texts are the ones users and the host's listing already show, slips included.
constexpr OptionRow kUpdateOptions[] = {
    {"expand",
     "Indicate whether the uploaded files need to be extracted. The default value is false.",
     "Indicate whether the uploaded files need to be extracted"},
    {"restart",
     "Restart the application runtime after the remote files are updated, typically it is used "
     "to to apply the changes.",
     "Restart the application runtime after file updates"},
};
// Shared by delete-file and delete-files. With no expand row here, the flags of these two commands
// hold the single key restart.
constexpr OptionRow kDeleteOptions[] = {
    {"restart",
     "Restart the application runtime after the remote files are updated, typically, it is "
     "used to to apply the changes.",
     "Restart the application runtime after file deletes"},
};

// The description of the mode command: its two mode names in the header colour.
std::string modeDescription() {
  // The mode row stores this function instead of a text, because the coloured string is put
  // together at run time and the table is constexpr.
  return "Show the application mode and runtime status, change the mode to " +
         terminal::HeaderColor("dev") + " or " + terminal::HeaderColor("normal");
}

// leastArgs counts the application name too: update-file needs 3, for the name, the remote and the
// local path. It must be at least 1 in a new row, since the routines read the first argument after
// that check alone. hostPosition numbers the rows 0 to 14 without gap or repeat in an order of its
// own: invoke-handler is fifth here but has position 7, start-inplace is seventh with position 4.
constexpr CommandRow kCommands[] = {
    {.name = "mode",
     .argPart = "[<dev|normal>]",
     .leastArgs = 1,
     .type = "mode",
     .hostUsage = "cf mode <appName> [<dev|normal>]",
     .hostPosition = 0,
     .describe = modeDescription},
    {.name = "update-file",
     .description = "Update the files in the remote application.",
     .argPart = "<remotePath> <localPath>",
     .options = kUpdateOptions,
     .leastArgs = 3,
     .type = "lifecycleHttp",
     .hostHelp = "Update files in the remote application",
     .hostUsage = "cf update-file <appName> <remotePath> <localPath>",
     .hostPosition = 1},
    {.name = "delete-file",
     .description = "Delete the file or director in the remote application.",
     .argPart = "<remotePath>",
     .options = kDeleteOptions,
     .leastArgs = 2,
     .type = "lifecycleHttp",
     .hostHelp = "Delete file or directory in the remote application",
     .hostUsage = "cf delete-file <appName> <remotePath>",
     .hostPosition = 2},
    {.name = "delete-files",
     .description = "Delete the files in the remote application.",
     .argPart = "<remotePath>,<remotePath>,...",
     .options = kDeleteOptions,
     .leastArgs = 2,
     .type = "lifecycleHttp",
     .hostHelp = "Delete files in the remote application",
     .hostUsage = "cf delete-files <appName> <remotePath>,<remotePath>,...",
     .hostPosition = 3},
    {.name = "invoke-handler",
     .description = "Invoke the handler in the remote application container",
     .argPart = "<handlername>",
     .leastArgs = 2,
     .type = "invokehandler",
     .hostHelp = "Invoke the handler in the remote application container",
     .hostUsage = "cf invoke-handler <appName> <handlerName>",
     .hostPosition = 7},
    {.name = "apply-increment",
     .description = "Apply increment change in the remote application container",
     .leastArgs = 1,
     .type = "applyincrementalchange",
     .hostHelp = "Apply increment change in the remote application container",
     .hostUsage = "cf apply-increment <appName>",
     .hostPosition = 8},
    {.name = "start-inplace",
     .description = "Start the remote application without destroying the container.",
     .leastArgs = 1,
     .type = "lifecycle",
     .hostHelp = "Start the remote application without destroying the container",
     .hostUsage = "cf start-inplace appName",
     .hostPosition = 4},
    {.name = "stop-inplace",
     .description = "Stop the remote application without destroying the container.",
     .leastArgs = 1,
     .type = "lifecycle",
     .hostHelp = "Stop the remote application without destroying the container",
     .hostUsage = "cf stop-inplace appName",
     .hostPosition = 5},
    {.name = "restart-inplace",
     .description = "Restart the remote application without destroying the container.",
     .leastArgs = 1,
     .type = "lifecycle",
     .hostHelp = "Restart the remote application without destroying the container",
     .hostUsage = "cf restart-inplace appName",
     .hostPosition = 6},
    {.name = "start-utility",
     .description = "Start the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "Start the application's utility",
     .hostUsage = "cf start-utility appName",
     .hostPosition = 9},
    {.name = "stop-utility",
     .description = "Stop the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "Stop the application's utility",
     .hostUsage = "cf stop-utility appName",
     .hostPosition = 10},
    {.name = "restart-utility",
     .description = "Restart the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "Restart the application's utility",
     .hostUsage = "cf restart-utility appName",
     .hostPosition = 11},
    {.name = "query-utility",
     .description = "Query the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "query the application's utility",
     .hostUsage = "cf query-utility appName",
     .hostPosition = 12},
    {.name = "install-utility",
     .description = "Install the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "install the application's utility",
     .hostUsage = "cf install-utility appName",
     .hostPosition = 13},
    {.name = "uninstall-utility",
     .description = "Uninstall the application's utility.",
     .leastArgs = 1,
     .type = "utilitylifecycle",
     .hostHelp = "uninstall the application's utility",
     .hostUsage = "cf uninstall-utility appName",
     .hostPosition = 14},
};

constexpr std::string_view kUsageHint =
    "Use cf <help> [<command>] or cf [<command>] <--help|-h> to show the usage.";
constexpr int kUsageStatus = 1;

// Never returns nullopt; the optional type lets a routine print the hint and reject the command
// line in one return statement.
std::optional<int> usageHint(std::ostream& out) {
  out << kUsageHint << "\n";
  return kUsageStatus;
}

// Sets a lower bound only, so surplus words pass. With update-file and two words, 2 < 3 prints the
// hint and gives status 1; with three, nullopt tells the routine to go on.
std::optional<int> checkArgsNum(const std::vector<std::string>& args, std::size_t leastNum,
                                std::ostream& out) {
  if (args.size() < leastNum) return usageHint(out);
  return std::nullopt;
}

// Derives the action id from the optional second word: an application name alone gives status, and
// dev or normal gives that word. The match is exact, so Dev is answered with the hint. Words after
// the second are ignored, and args and flags of the CmdApp stay untouched.
Routine modeRoutine(CmdApp& cmdApp, const CommandRow& row) {
  return [&cmdApp, &row](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, row.leastArgs, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    if (context.args.size() == 1) {
      cmdApp.cmdName = "status";
    } else if (context.args[1] == "dev" || context.args[1] == "normal") {
      cmdApp.cmdName = context.args[1];
    } else {
      // TargetAppName is already set here, but CmdType is not, so a rejected mode value leaves the
      // type empty.
      return usageHint(context.out);
    }
    cmdApp.CmdType = row.type;
    return std::nullopt;
  };
}

// The routine of every command but mode: the action id is the command's name, the words
// after the application name are passed on (extra ones included), and a command with
// options hands on all their states.
Routine commandRoutine(CmdApp& cmdApp, const CommandRow& row) {
  return [&cmdApp, &row](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, row.leastArgs, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    cmdApp.cmdName = row.name;
    cmdApp.args.assign(context.args.begin() + 1, context.args.end());
    // Without options flags stays nullopt, which a reader can tell from a map whose values are all
    // false.
    if (!row.options.empty()) {
      action::OptionMap flags;
      for (const OptionRow& option : row.options)
        flags[std::string(option.name)] = context.Bool(std::string(option.name));
      cmdApp.flags = std::move(flags);
    }
    cmdApp.CmdType = row.type;
    return std::nullopt;
  };
}

}  // namespace

std::string CommandRow::Description() const {
  return describe != nullptr ? describe() : std::string(description);
}

// For mode, this and Description give the same coloured text; the other rows set no describe and
// so return their separate host wording.
std::string CommandRow::HostHelp() const {
  return describe != nullptr ? describe() : std::string(hostHelp);
}

// The span points into static storage and stays valid for the whole run. Rows come in table order,
// not by hostPosition.
std::span<const CommandRow> CommandRows() {
  return kCommands;
}

std::vector<Command> constructCmds(CmdApp& cmdApp) {
  std::vector<Command> cmds;
  // Taken by reference because the routine built below keeps it: a copy local to the loop would be
  // gone when the routine runs.
  for (const CommandRow& row : kCommands) {
    std::vector<Option> options;
    for (const OptionRow& option : row.options) {
      options.push_back(
          Option{{std::string(option.name)}, std::string(option.help), Option::Kind::Bool});
    }
    // The type mode picks the routine that interprets the second word; every other type gets the
    // common one.
    cmds.push_back(
        Command{std::string(row.name), "", fmt::format("cf {} <appName> {}", row.name, row.argPart),
                row.Description(), std::move(options),
                row.type == "mode" ? modeRoutine(cmdApp, row) : commandRoutine(cmdApp, row)});
  }
  return cmds;
}

}  // namespace cli
