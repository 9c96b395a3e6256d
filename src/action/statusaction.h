// The status report: the application's status, mode and runtime status in one sentence.
#pragma once

#include <ostream>

#include "action/action.h"

namespace action {

class StatusAction final : public Action {
 public:
  StatusAction(ActionParams params, std::ostream& out) : params_(std::move(params)), out_(out) {}

  // Prints "Showing status of app ..." and then what the probes tell: a stopped application
  // (mode not probed), the mode (a normal one ends there), and the runtime status with a
  // note when the runtime is stopped. A mode that cannot be probed is told and ends in
  // Error::Told().
  base::Status Do() override;

 private:
  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
