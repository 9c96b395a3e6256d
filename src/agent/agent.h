// Runs one action: validation first where the action has it, then the action itself.
#pragma once

#include "action/action.h"
#include "base/result.h"

// Declared only: the tunnel's header brings Boost.Asio, which callers of DoAction do not need.
namespace action {
class TunnelAction;
struct TunnelConnection;
}  // namespace action

namespace agent {

// Errors: "The action must not be nil." for no action; a failed validation, after which
// nothing is done; or the action's own.
base::Status DoAction(action::Action* action);

// Makes one tunnel connection of tunnelAction without running the action (its caller
// includes action/tunnelaction.h). Errors: "The Tunnel action must not be nil." for no
// action; else those of TunnelAction::CreateTunnel.
base::Result<action::TunnelConnection> CreateTunnelConnection(action::TunnelAction* tunnelAction);

}  // namespace agent
