// The plug-in's commands, one row each: everything that the parser, the host's listing and
// the action factory know about a command is derived from its row.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmdapp.h"
#include "cli/framework.h"

namespace cli {

// A boolean option of a command: its name, its text in the command's help, and its
// one-line description in the host's listing.
struct OptionRow {
  std::string_view name;
  std::string_view help;
  std::string_view hostHelp;
};

// One command. Rows are written with designated initializers; a field left out is empty.
struct CommandRow {
  std::string_view name;
  std::string_view description = {};  // in help
  std::string_view argPart = {};      // the usage line is "cf <name> <appName> <argPart>"
  std::span<const OptionRow> options = {};
  std::size_t leastArgs = 0;        // positional arguments needed, the application name included
  std::string_view type = {};       // the CmdType, which picks the action family (CreateAction)
  std::string_view hostHelp = {};   // the help text of the host's listing
  std::string_view hostUsage = {};  // the usage of the host's listing
  std::size_t hostPosition = 0;     // the command's place in the host's listing, from 0
  // When set, builds both help texts instead (mode: its names carry colour, decided at
  // start-up).
  std::string (*describe)() = nullptr;

  std::string Description() const;
  std::string HostHelp() const;
};

// The 15 commands in the order help lists them.
std::span<const CommandRow> CommandRows();

// The framework's commands, one per row in the order of CommandRows(). Their routines
// fill `cmdApp`, which must outlive the commands: the application name, the action
// id, the further arguments, the option states of the file commands, and last the command
// type.
std::vector<Command> constructCmds(CmdApp& cmdApp);

}  // namespace cli
