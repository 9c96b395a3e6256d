#include "action/invokehandleraction.h"

#include <fmt/format.h>

#include <utility>

#include "action/agentrequest.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "util/text.h"

namespace action {

InvokeHandlerAction::InvokeHandlerAction(ActionParams params, std::ostream& out)
    : params_(std::move(params)), out_(out) {}

util::Status InvokeHandlerAction::Validate() {
  return {};
}

util::Status InvokeHandlerAction::Do() {
  auto org = resource::OrgName();
  if (!org.ok()) return std::move(org).error();
  auto space = resource::SpaceName();
  if (!space.ok()) return std::move(space).error();

  const std::string handlerName = params_.LastArgument();
  out_ << fmt::format("Invoking the handler {} in app {} container, org {} / space {}...\n",
                      terminal::EntityNameColor(handlerName),
                      terminal::EntityNameColor(params_.AppName()), terminal::EntityNameColor(*org),
                      terminal::EntityNameColor(*space));
  return doInvokeHandlerAction(handlerName);
}

util::Status InvokeHandlerAction::doInvokeHandlerAction(const std::string& handlerName) {
  if (auto allowed = CheckSegmentName("handler", handlerName); !allowed.ok()) return allowed;
  RuntimeChange change;
  change.url = RuntimeEndpoint(params_.Route(), "/handler/" + util::PathEscape(handlerName));
  change.urlTrace = "The invoke handler url is :" + change.url;
  change.successTrace = fmt::format("The handler {} is invoked successfully\r\n", handlerName);
  return SendRuntimeChange(params_, change, out_);
}

}  // namespace action
