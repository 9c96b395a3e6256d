// The command line of one run: parsed into the application it is about, the action family
// that serves it, the action id, the further arguments and the options.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "action/action.h"

namespace cli {

struct CmdApp {
  std::string TargetAppName;            // the first positional argument
  action::ActionType CmdType;           // empty until a command's action routine ran
  std::string cmdName;                  // the action id
  std::vector<std::string> args;        // positional arguments after the application name
  std::optional<std::map<std::string, bool>> flags;  // option states of the file commands
};

// The command line ended the run before any action: help was shown (status 0), options
// were rejected, arguments were missing or the mode value was invalid (status 1).
struct Exit {
  int status;
};

// Parses osArgs (the command name, then its words as typed after `cf`). Help, usage hints
// and "Incorrect Usage." are written to `out`; the framework's own errors (such as an
// unknown help topic) to `err`.
std::variant<CmdApp, Exit> NewCmdApp(const std::vector<std::string>& osArgs, std::ostream& out,
                                     std::ostream& err);

// The description of the mode command: its two mode names in the header colour.
std::string ModeDescription();

}  // namespace cli
