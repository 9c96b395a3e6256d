// The command invoke-handler: invokes a named handler of the runtime in the application's
// container.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "action/action.h"
#include "base/result.h"

namespace action {

class InvokeHandlerAction final : public Action, public Validator {
 public:
  // params as the factory fills them (the route first, the handler name before the last,
  // the application name last); out is the console and must outlive the action.
  InvokeHandlerAction(ActionParams params, std::ostream& out);

  // Always succeeds.
  base::Status Validate() override;

  // Prints the heading, refuses the handler names "." and "..", then runs the dev-mode
  // gate, the runtime check and the PUT to ".../runtime/handler/<name>" (the name
  // percent-encoded as one path segment). Errors: the organisation or space name cannot be
  // read, the refused name, and those of SendRuntimeChange.
  base::Status Do() override;

 private:
  base::Status doInvokeHandlerAction(const std::string& handlerName);

  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
