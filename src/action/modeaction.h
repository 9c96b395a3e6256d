// The mode command: shows the status report, or switches the application between normal
// and dev mode through the host (set the variable, restart, remove the variable) and waits
// until the application reports the requested mode.
#pragma once

#include <ostream>

#include "action/action.h"

namespace action {

class ModeAction final : public Action {
 public:
  ModeAction(ActionParams params, std::ostream& out) : params_(std::move(params)), out_(out) {}

  // Id "status" hands over to the status report; "dev" or "normal" switches. A started
  // application already in the requested mode is left alone.
  base::Status Do() override;

 private:
  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
