// The action factory: from a parsed command line to the action of its family
// (action::Action), one row of factory.cc's table per family.
#pragma once

#include <memory>
#include <ostream>
#include <string_view>

#include "action/action.h"
#include "base/result.h"
#include "cli/cmdapp.h"

namespace cli {

// Builds the action that serves app, with the route appUrl: its parameters (Id = cmdName,
// Type = CmdType, the access token from the host's configuration, Args = the route, the
// further arguments, the application name last; the options) and its kind by CmdType.
// A CmdType outside the table is "Can not find the target command type <type>.". The
// actions print on `out`.
base::Result<std::unique_ptr<action::Action>> CreateAction(const CmdApp& app,
                                                           std::string_view appUrl,
                                                           std::ostream& out);

}  // namespace cli
