#include "action/applyIncrementAction.h"

#include <fmt/format.h>

#include <utility>

#include "action/agentrequest.h"
#include "action/agenturl.h"
#include "action/heading.h"

namespace action {

ApplyIncrementAction::ApplyIncrementAction(ActionParams params, std::ostream& out)
    : params_(std::move(params)), out_(out) {}

base::Status ApplyIncrementAction::Validate() {
  return {};
}

base::Status ApplyIncrementAction::Do() {
  // A target that cannot be read ends the command here, before any request to the agent.
  TRY(PrintHeading(
      out_, "Apply incremental change in app {app} container, org {org} / space {space}...\n",
      params_));
  return doApplyIncrementAction();
}

base::Status ApplyIncrementAction::doApplyIncrementAction() {
  RuntimeChange change;
  change.url =
      AgentUrl(params_.Route(), "v2").Path("/management/runtime/applyincrementalchange").str();
  change.urlTrace = "The apply incremental change's url is :" + change.url;
  change.successTrace = "Apply incremental change successfully\r\n";
  return SendRuntimeChange(params_, change, out_);
}

}  // namespace action
