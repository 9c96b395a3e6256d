#include "cli/cmds.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/color.h"

namespace cli {

namespace {

struct cmdDesc {
  std::string_view name;
  std::string_view desc;
};

constexpr std::array<cmdDesc, 3> lifecycle_cmds = {{
    {"start-inplace", "Start the remote application without destroying the container."},
    {"stop-inplace", "Stop the remote application without destroying the container."},
    {"restart-inplace", "Restart the remote application without destroying the container."},
}};

constexpr std::array<cmdDesc, 6> utilitylifecycle_cmds = {{
    {"start-utility", "Start the application's utility."},
    {"stop-utility", "Stop the application's utility."},
    {"restart-utility", "Restart the application's utility."},
    {"query-utility", "Query the application's utility."},
    {"install-utility", "Install the application's utility."},
    {"uninstall-utility", "Uninstall the application's utility."},
}};

constexpr std::string_view kUsageHint =
    "Use cf <help> [<command>] or cf [<command>] <--help|-h> to show the usage.";
constexpr int kUsageStatus = 1;

std::string usageLine(std::string_view name, std::string_view argPart) {
  return fmt::format("cf {} <appName> {}", name, argPart);
}

std::optional<int> usageHint(std::ostream& out) {
  out << kUsageHint << "\n";
  return kUsageStatus;
}

std::optional<int> checkArgsNum(const std::vector<std::string>& args, std::size_t leastNum,
                                std::ostream& out) {
  if (args.size() < leastNum) return usageHint(out);
  return std::nullopt;
}

Action modeAction(CmdApp& cmdApp) {
  return [&cmdApp](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, 1, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    if (context.args.size() == 1) {
      cmdApp.cmdName = "status";
    } else if (context.args[1] == "dev" || context.args[1] == "normal") {
      cmdApp.cmdName = context.args[1];
    } else {
      return usageHint(context.out);
    }
    cmdApp.CmdType = "mode";
    return std::nullopt;
  };
}

// The routine of every command but mode: the action id is the command's name, the words
// after the application name are passed on (extra ones included), and a command with
// options hands on all their states.
Action commandAction(CmdApp& cmdApp, std::string name, action::ActionType type,
                     std::size_t leastNum, std::vector<std::string> optionNames) {
  return [&cmdApp, name = std::move(name), type = std::move(type), leastNum,
          optionNames = std::move(optionNames)](const Context& context) -> std::optional<int> {
    if (auto status = checkArgsNum(context.args, leastNum, context.out)) return status;
    cmdApp.TargetAppName = context.args[0];
    cmdApp.cmdName = name;
    cmdApp.args.assign(context.args.begin() + 1, context.args.end());
    if (!optionNames.empty()) {
      std::map<std::string, bool> flags;
      for (const auto& option : optionNames)
        flags[option] = context.Bool(option);
      cmdApp.flags = std::move(flags);
    }
    cmdApp.CmdType = type;
    return std::nullopt;
  };
}

Command makeCommand(CmdApp& cmdApp, std::string_view name, std::string_view desc,
                    std::string_view argPart, std::vector<Option> options, std::size_t leastNum,
                    const action::ActionType& type) {
  std::vector<std::string> optionNames;
  for (const auto& option : options)
    optionNames.push_back(option.names.front());
  return Command{std::string(name),
                 "",
                 usageLine(name, argPart),
                 std::string(desc),
                 std::move(options),
                 commandAction(cmdApp, std::string(name), type, leastNum, std::move(optionNames))};
}

Option boolOption(std::string name, std::string description) {
  return Option{{std::move(name)}, std::move(description), Option::Kind::Bool};
}

}  // namespace

std::string ModeDescription() {
  return "Show the application mode and runtime status, change the mode to " +
         terminal::HeaderColor("dev") + " or " + terminal::HeaderColor("normal");
}

std::vector<Command> constructCmds(CmdApp& cmdApp) {
  const Option expand =
      boolOption("expand",
                 "Indicate whether the uploaded files need to be extracted. The default value is "
                 "false.");
  const Option restartAfterUpdate = boolOption(
      "restart",
      "Restart the application runtime after the remote files are updated, typically it is used "
      "to to apply the changes.");
  const Option restartAfterDelete = boolOption(
      "restart",
      "Restart the application runtime after the remote files are updated, typically, it is used "
      "to to apply the changes.");

  std::vector<Command> cmds;
  cmds.push_back(Command{
      "mode", "", usageLine("mode", "[<dev|normal>]"), ModeDescription(), {}, modeAction(cmdApp)});
  cmds.push_back(makeCommand(cmdApp, "update-file", "Update the files in the remote application.",
                             "<remotePath> <localPath>", {expand, restartAfterUpdate}, 3,
                             "lifecycleHttp"));
  cmds.push_back(makeCommand(cmdApp, "delete-file",
                             "Delete the file or director in the remote application.",
                             "<remotePath>", {restartAfterDelete}, 2, "lifecycleHttp"));
  cmds.push_back(makeCommand(cmdApp, "delete-files", "Delete the files in the remote application.",
                             "<remotePath>,<remotePath>,...", {restartAfterDelete}, 2,
                             "lifecycleHttp"));
  cmds.push_back(makeCommand(cmdApp, "invoke-handler",
                             "Invoke the handler in the remote application container",
                             "<handlername>", {}, 2, "invokehandler"));
  cmds.push_back(makeCommand(cmdApp, "apply-increment",
                             "Apply increment change in the remote application container", "", {},
                             1, "applyincrementalchange"));
  for (const auto& row : lifecycle_cmds) {
    cmds.push_back(makeCommand(cmdApp, row.name, row.desc, "", {}, 1, "lifecycle"));
  }
  for (const auto& row : utilitylifecycle_cmds) {
    cmds.push_back(makeCommand(cmdApp, row.name, row.desc, "", {}, 1, "utilitylifecycle"));
  }
  return cmds;
}

}  // namespace cli
