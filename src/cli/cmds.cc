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
constexpr OptionRow kDeleteOptions[] = {
    {"restart",
     "Restart the application runtime after the remote files are updated, typically, it is "
     "used to to apply the changes.",
     "Restart the application runtime after file deletes"},
};

constexpr CommandRow kCommands[] = {
    {"mode",
     "",
     "[<dev|normal>]",
     {},
     1,
     "mode",
     "",
     "cf mode <appName> [<dev|normal>]",
     0,
     ModeDescription},
    {"update-file", "Update the files in the remote application.", "<remotePath> <localPath>",
     kUpdateOptions, 3, "lifecycleHttp", "Update files in the remote application",
     "cf update-file <appName> <remotePath> <localPath>", 1},
    {"delete-file", "Delete the file or director in the remote application.", "<remotePath>",
     kDeleteOptions, 2, "lifecycleHttp", "Delete file or directory in the remote application",
     "cf delete-file <appName> <remotePath>", 2},
    {"delete-files", "Delete the files in the remote application.", "<remotePath>,<remotePath>,...",
     kDeleteOptions, 2, "lifecycleHttp", "Delete files in the remote application",
     "cf delete-files <appName> <remotePath>,<remotePath>,...", 3},
    {"invoke-handler",
     "Invoke the handler in the remote application container",
     "<handlername>",
     {},
     2,
     "invokehandler",
     "Invoke the handler in the remote application container",
     "cf invoke-handler <appName> <handlerName>",
     7},
    {"apply-increment",
     "Apply increment change in the remote application container",
     "",
     {},
     1,
     "applyincrementalchange",
     "Apply increment change in the remote application container",
     "cf apply-increment <appName>",
     8},
    {"start-inplace",
     "Start the remote application without destroying the container.",
     "",
     {},
     1,
     "lifecycle",
     "Start the remote application without destroying the container",
     "cf start-inplace appName",
     4},
    {"stop-inplace",
     "Stop the remote application without destroying the container.",
     "",
     {},
     1,
     "lifecycle",
     "Stop the remote application without destroying the container",
     "cf stop-inplace appName",
     5},
    {"restart-inplace",
     "Restart the remote application without destroying the container.",
     "",
     {},
     1,
     "lifecycle",
     "Restart the remote application without destroying the container",
     "cf restart-inplace appName",
     6},
    {"start-utility",
     "Start the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "Start the application's utility",
     "cf start-utility appName",
     9},
    {"stop-utility",
     "Stop the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "Stop the application's utility",
     "cf stop-utility appName",
     10},
    {"restart-utility",
     "Restart the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "Restart the application's utility",
     "cf restart-utility appName",
     11},
    {"query-utility",
     "Query the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "query the application's utility",
     "cf query-utility appName",
     12},
    {"install-utility",
     "Install the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "install the application's utility",
     "cf install-utility appName",
     13},
    {"uninstall-utility",
     "Uninstall the application's utility.",
     "",
     {},
     1,
     "utilitylifecycle",
     "uninstall the application's utility",
     "cf uninstall-utility appName",
     14},
};

constexpr std::string_view kUsageHint =
    "Use cf <help> [<command>] or cf [<command>] <--help|-h> to show the usage.";
constexpr int kUsageStatus = 1;

std::optional<int> usageHint(std::ostream& out) {
  out << kUsageHint << "\n";
  return kUsageStatus;
}

std::optional<int> checkArgsNum(const std::vector<std::string>& args, std::size_t leastNum,
                                std::ostream& out) {
  if (args.size() < leastNum) return usageHint(out);
  return std::nullopt;
}

Action modeAction(CmdApp& cmdApp, const CommandRow& row) {
  return [&cmdApp, &row](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, row.leastArgs, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    if (context.args.size() == 1) {
      cmdApp.cmdName = "status";
    } else if (context.args[1] == "dev" || context.args[1] == "normal") {
      cmdApp.cmdName = context.args[1];
    } else {
      return usageHint(context.out);
    }
    cmdApp.CmdType = row.type;
    return std::nullopt;
  };
}

// The routine of every command but mode: the action id is the command's name, the words
// after the application name are passed on (extra ones included), and a command with
// options hands on all their states.
Action commandAction(CmdApp& cmdApp, const CommandRow& row) {
  return [&cmdApp, &row](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, row.leastArgs, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    cmdApp.cmdName = row.name;
    cmdApp.args.assign(context.args.begin() + 1, context.args.end());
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

std::string CommandRow::HostHelp() const {
  return describe != nullptr ? describe() : std::string(hostHelp);
}

std::string ModeDescription() {
  return "Show the application mode and runtime status, change the mode to " +
         terminal::HeaderColor("dev") + " or " + terminal::HeaderColor("normal");
}

std::span<const CommandRow> CommandRows() {
  return kCommands;
}

std::vector<Command> constructCmds(CmdApp& cmdApp) {
  std::vector<Command> cmds;
  for (const CommandRow& row : kCommands) {
    std::vector<Option> options;
    for (const OptionRow& option : row.options) {
      options.push_back(
          Option{{std::string(option.name)}, std::string(option.help), Option::Kind::Bool});
    }
    cmds.push_back(
        Command{std::string(row.name), "", fmt::format("cf {} <appName> {}", row.name, row.argPart),
                row.Description(), std::move(options),
                row.type == "mode" ? modeAction(cmdApp, row) : commandAction(cmdApp, row)});
  }
  return cmds;
}

}  // namespace cli
