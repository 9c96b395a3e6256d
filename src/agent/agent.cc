/*
 * Puts a null check before each use of an action, and validation before its run.
 */
#include "agent/agent.h"

#include "action/tunnelaction.h"

namespace agent {

base::Status DoAction(action::Action* action) {
  if (action == nullptr) return base::Error("The action must not be nil.");
  // Action and Validator are separate bases, so this is decided at run time; an action without a
  // Validator goes straight to Do.
  if (auto* validator = dynamic_cast<action::Validator*>(action)) {
    TRY(validator->Validate());
  }
  return action->Do();
}

base::Result<action::TunnelConnection> CreateTunnelConnection(action::TunnelAction* tunnelAction) {
  if (tunnelAction == nullptr) return base::Error("The Tunnel action must not be nil.");
  return tunnelAction->CreateTunnel();
}

}  // namespace agent
