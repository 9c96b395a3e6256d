// The plug-in's command table, shared by the parser set-up and its tests.
#pragma once

#include <vector>

#include "cli/cmdapp.h"
#include "cli/framework.h"

namespace cli {

// The plug-in's commands in the order help lists them. Their action routines fill `cmdApp`,
// which must outlive the commands: the application name, the action id, the further
// arguments, the option states of the file commands, and last the command type.
std::vector<Command> constructCmds(CmdApp& cmdApp);

}  // namespace cli
