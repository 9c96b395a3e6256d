#include "action/applyIncrementAction.h"

#include <fmt/format.h>

#include <utility>

#include "action/agentrequest.h"
#include "resource/config.h"
#include "terminal/color.h"

namespace action {

ApplyIncrementAction::ApplyIncrementAction(ActionParams params, std::ostream& out)
    : params_(std::move(params)), out_(out) {}

util::Status ApplyIncrementAction::Validate() {
  return {};
}

util::Status ApplyIncrementAction::Do() {
  auto org = resource::OrgName();
  if (!org.ok()) return std::move(org).error();
  auto space = resource::SpaceName();
  if (!space.ok()) return std::move(space).error();

  out_ << fmt::format("Apply incremental change in app {} container, org {} / space {}...\n",
                      terminal::EntityNameColor(params_.AppName()), terminal::EntityNameColor(*org),
                      terminal::EntityNameColor(*space));
  return doApplyIncrementAction();
}

util::Status ApplyIncrementAction::doApplyIncrementAction() {
  RuntimeChange change;
  change.url = RuntimeEndpoint(params_.Route(), "/applyincrementalchange");
  change.urlTrace = "The apply incremental change's url is :" + change.url;
  change.successTrace = "Apply incremental change successfully\r\n";
  return SendRuntimeChange(params_, change, out_);
}

}  // namespace action
