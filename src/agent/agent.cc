#include "agent/agent.h"

namespace agent {

util::Status DoAction(action::Action* action) {
  if (action == nullptr) return util::Error("The action must not be nil.");
  if (auto* validator = dynamic_cast<action::Validator*>(action)) {
    util::Status valid = validator->Validate();
    if (!valid.ok()) return valid;
  }
  return action->Do();
}

}  // namespace agent
