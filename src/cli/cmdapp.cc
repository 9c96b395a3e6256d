#include "cli/cmdapp.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/version.h"
#include "cli/cmds.h"
#include "cli/framework.h"

namespace cli {

namespace {

std::string commandHelpTemplate(const Command& command) {
  std::string text = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {}\n", command.name,
                                 command.description, command.usage);
  if (!command.options.empty()) {
    text += "\nOPTIONS:\n";
    for (const auto& option : command.options)
      text += "   " + OptionText(option) + "\n";
  }
  return text;
}

// Unlike a plain usage listing, the commands are shown with their descriptions.
std::string appHelpTemplate(const App& app) {
  std::string text = fmt::format(
      "NAME:\n   {0} - {1}\n\nUSAGE:\n   {0} [global options] command [command options] "
      "[arguments...]\n\nVERSION:\n   {2}\n\nCOMMANDS:\n",
      app.name, app.usage, app.version);
  for (const auto& command : app.commands) {
    text += "   " + command.Names() + "\t" + command.description + "\n";
  }
  text += "\nGLOBAL OPTIONS:\n";
  for (const auto& option : app.options)
    text += "   " + OptionText(option) + "\n";
  return text;
}

std::vector<Option> globalOptions() {
  using Kind = Option::Kind;
  return {
      {{"log-level"},
       "Set the log level for global logger. The default value is 'info' and the supported "
       "values are: fatal, error, warning, info, debug, trace.",
       Kind::Text},
      {{"log-file"}, "Set the log file path.", Kind::Text},
      {{"log-append"},
       "If true, the new log items are appended to the end of the existing log file.",
       Kind::Bool},
      {{"log-format-microsecond"},
       "If true, the time header of each log item contains  microsecond.",
       Kind::Bool},
      {{"log-format-fullpath"},
       "If true, the time header of each log item contains the full file path.",
       Kind::Bool},
  };
}

// Returns the exit status when the command line ends the run, nullopt when a command's
// routine accepted it and filled `cmdApp`.
std::optional<int> initDefault(CmdApp& cmdApp, const std::vector<std::string>& osArgs,
                               std::ostream& out, std::ostream& err) {
  App app{"cf",
          "Manage the application runtime in Nimbara remotely, for Velkora and VKO Node.js only",
          std::string(base::kVersion),
          constructCmds(cmdApp),
          {},
          appHelpTemplate,
          commandHelpTemplate};

  // A command name with nothing after it asks for that command's help.
  if (osArgs.size() == 1) {
    for (const auto& command : app.commands) {
      if (command.name == osArgs.front()) app.ShowCommandHelp(command, out);
    }
    return 0;
  }

  app.options = globalOptions();
  // The framework wants a program name in front; it is shown nowhere.
  std::vector<std::string> args{"pellion"};
  args.insert(args.end(), osArgs.begin(), osArgs.end());
  return app.Run(args, out, err);
}

}  // namespace

std::variant<CmdApp, Exit> NewCmdApp(const std::vector<std::string>& osArgs, std::ostream& out,
                                     std::ostream& err) {
  CmdApp cmdApp;
  if (const auto status = initDefault(cmdApp, osArgs, out, err)) return Exit{*status};
  return cmdApp;
}

}  // namespace cli
