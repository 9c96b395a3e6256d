// The command line of one run: parsed into the application it is about, the action family
// that serves it, the action id, the further arguments and the options.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "action/action.h"

namespace cli {

// What a run is about, as the action factory reads it.
struct CmdApp {
  std::string TargetAppName;               // the first positional argument
  action::ActionType CmdType;              // empty until a command's routine ran
  std::string cmdName;                     // the action id
  std::vector<std::string> args;           // positional arguments after the application name
  std::optional<action::OptionMap> flags;  // option states of the file commands

  friend bool operator==(const CmdApp&, const CmdApp&) = default;
};

// The command line ended the run before any action: help or the version was shown (status
// 0), options were rejected, arguments were missing or the mode value was invalid (status
// 1), or the command or help topic is unknown (status 3).
struct Exit {
  int status;

  friend bool operator==(const Exit&, const Exit&) = default;
};

// Parses osArgs (the command name, then its words as typed after `cf`). A command name alone
// shows that command's help, an empty list the application help. A command's options are
// read from its first word that begins with "-" up to the next word that is not an option;
// the positional arguments around them keep their order. Help, usage hints and
// "Incorrect Usage." are written to `out`; the framework's own errors (such as an unknown
// help topic) to `err`. Never ends the process: an ended run comes back as Exit.
std::variant<CmdApp, Exit> NewCmdApp(const std::vector<std::string>& osArgs, std::ostream& out,
                                     std::ostream& err);

}  // namespace cli
