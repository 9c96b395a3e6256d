// The command apply-increment: applies an incremental change to the runtime in the
// application's container.
#pragma once

#include <ostream>

#include "action/action.h"
#include "base/result.h"

namespace action {

class ApplyIncrementAction final : public Action, public Validator {
 public:
  // params as the factory fills them (the route first, the application name last; the
  // command's further arguments are ignored); out is the console and must outlive the action.
  ApplyIncrementAction(ActionParams params, std::ostream& out);

  // Always succeeds.
  base::Status Validate() override;

  // Prints the heading, then runs the dev-mode gate, the runtime check and the PUT to
  // ".../runtime/applyincrementalchange". Errors: the organisation or space name cannot be
  // read, and those of SendRuntimeChange.
  base::Status Do() override;

 private:
  base::Status doApplyIncrementAction();

  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
