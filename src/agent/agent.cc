#include "agent/agent.h"

#include "action/tunnelaction.h"

namespace agent {

util::Status DoAction(action::Action* action) {
  if (action == nullptr) return util::Error("The action must not be nil.");
  if (auto* validator = dynamic_cast<action::Validator*>(action)) {
    TRY(validator->Validate());
  }
  return action->Do();
}

util::Result<action::TunnelConnection> CreateTunnelConnection(action::TunnelAction* tunnelAction) {
  if (tunnelAction == nullptr) return util::Error("The Tunnel action must not be nil.");
  return tunnelAction->CreateTunnel();
}

}  // namespace agent
