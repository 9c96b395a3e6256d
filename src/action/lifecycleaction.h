// start-inplace, stop-inplace and restart-inplace: the container agent starts, stops or
// restarts the runtime inside the running container, then the status report follows.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "action/action.h"

namespace action {

class LifecycleAction final : public Action, public Validator {
 public:
  LifecycleAction(ActionParams params, std::ostream& out) : params_(std::move(params)), out_(out) {}

  base::Status Validate() override { return {}; }

  // Prints the heading, runs the dev-mode gate, skips a start of a running runtime and a
  // stop of a stopped one, asks the agent, and after 3 seconds shows the status report.
  // An id other than the three commands is "The command '<id>' is not recognized".
  base::Status Do() override;

 private:
  base::Status doLifecycleAction(std::string_view action, std::optional<std::string_view> skipWhen);

  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
