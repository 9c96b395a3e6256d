#include <fmt/format.h>

#include "action/applyIncrementAction.h"
#include "action/invokehandleraction.h"
#include "action/lifecycleaction.h"
#include "action/modeaction.h"
#include "action/utilitylifecyleaction.h"
#include "cli/cmdapp.h"
#include "resource/config.h"

namespace cli {
namespace {

template <class Kind>
util::Result<std::unique_ptr<action::Action>> make(action::ActionParams params, std::ostream& out) {
  return std::unique_ptr<action::Action>(std::make_unique<Kind>(std::move(params), out));
}

}  // namespace

util::Result<std::unique_ptr<action::Action>> CreateAction(const CmdApp& app,
                                                           std::string_view appUrl,
                                                           std::ostream& out) {
  auto token = resource::AccessToken();
  if (!token.ok()) return std::move(token).error();

  action::ActionParams params;
  params.Id = app.cmdName;
  params.Type = app.CmdType;
  params.Token = *token;
  params.Args.emplace_back(appUrl);
  params.Args.insert(params.Args.end(), app.args.begin(), app.args.end());
  params.Args.push_back(app.TargetAppName);
  if (app.flags) params.Options = *app.flags;

  const std::string& type = app.CmdType;
  if (type == "mode") return make<action::ModeAction>(std::move(params), out);
  if (type == "lifecycle") {
    return make<action::LifecycleAction>(std::move(params), out);
  }
  if (type == "invokehandler") {
    return make<action::InvokeHandlerAction>(std::move(params), out);
  }
  if (type == "applyincrementalchange") {
    return make<action::ApplyIncrementAction>(std::move(params), out);
  }
  if (type == "utilitylifecycle") {
    return make<action::UtilityLifecycleAction>(std::move(params), out);
  }
  if (type == "lifecycleHttp" || type == "lifecycleTunnel" || type == "tunnel-remote") {
    return util::Error(
        fmt::format("The command {} cannot run yet: its action is not built.", app.cmdName));
  }
  return util::Error(fmt::format("Can not find the target command type {}.", type));
}

}  // namespace cli
