/*
 * Asks the agent in the application's container to run one named handler. Do prints the heading
 * and hands the name to doInvokeHandlerAction, which checks it and fills a RuntimeChange.
 * SendRuntimeChange then does the gating and the sending from that struct.
 */
#include "action/invokehandleraction.h"

#include <fmt/format.h>

#include <utility>

#include "action/agentrequest.h"
#include "action/agenturl.h"
#include "action/heading.h"
#include "terminal/color.h"

namespace action {

InvokeHandlerAction::InvokeHandlerAction(ActionParams params, std::ostream& out)
    : params_(std::move(params)), out_(out) {}

base::Status InvokeHandlerAction::Validate() {
  return {};
}

base::Status InvokeHandlerAction::Do() {
  const std::string handlerName = params_.LastArgument();
  TRY(PrintHeading(
      out_, "Invoking the handler {handler} in app {app} container, org {org} / space {space}...\n",
      params_, {{"handler", terminal::EntityNameColor(handlerName)}}));
  return doInvokeHandlerAction(handlerName);
}

base::Status InvokeHandlerAction::doInvokeHandlerAction(const std::string& handlerName) {
  // Checked before the URL exists: percent-encoding leaves "." and ".." as they are, and as path
  // segments they could make the request resolve to another path.
  TRY(CheckSegmentName("handler", handlerName));
  RuntimeChange change;
  change.url = AgentUrl(params_.Route(), "v2")
                   .Path("/management/runtime/handler")
                   .Segment(handlerName)
                   .str();
  change.urlTrace = "The invoke handler url is :" + change.url;
  change.successTrace = fmt::format("The handler {} is invoked successfully\r\n", handlerName);
  return SendRuntimeChange(params_, change, out_);
}

}  // namespace action
