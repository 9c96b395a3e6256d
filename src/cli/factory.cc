/*
 * Turns a parsed command line into an action object. CreateAction gets the access token, copies
 * the fields of the CmdApp into ActionParams, then hands them to the maker of the first kFamilies
 * row whose type equals CmdType. The makers share one signature, so actions built from parameters
 * alone and actions that also need an ActionMetadata fit in the same table.
 */
#include "cli/factory.h"

#include <fmt/format.h>

#include "action/applyIncrementAction.h"
#include "action/httpaction.h"
#include "action/invokehandleraction.h"
#include "action/lifecycleaction.h"
#include "action/modeaction.h"
#include "action/tunnelaction.h"
#include "action/utilitylifecyleaction.h"
#include "resource/config.h"

namespace cli {
namespace {

using Made = base::Result<std::unique_ptr<action::Action>>;

// Builds the action of one family from the filled parameters.
using Maker = Made (*)(const CmdApp& app, action::ActionParams params, std::ostream& out);

// The CmdApp goes unused here; it is in the signature only so that each instance fits Maker beside
// httpAction and tunnelAction, which read cmdName from it.
template <class Kind>
Made make(const CmdApp&, action::ActionParams params, std::ostream& out) {
  return std::unique_ptr<action::Action>(std::make_unique<Kind>(std::move(params), out));
}

// The file commands: the registered HTTP action, configured for this run.
Made httpAction(const CmdApp& app, action::ActionParams params, std::ostream& out) {
  action::ActionMetadata md;
  md.Id = app.cmdName;
  md.SupportConcurrency = false;
  md.State = "active";
  md.IsTunnel = false;
  TRY_ASSIGN(auto wrapper, action::NewHttpAction(md, params, out));
  return std::unique_ptr<action::Action>(std::move(wrapper));
}

// The local tunnel: forwards connections side by side, to the agent's tunnel endpoint.
Made tunnelAction(const CmdApp& app, action::ActionParams params, std::ostream& out) {
  action::ActionMetadata md;
  md.Id = app.cmdName;
  md.SupportConcurrency = true;
  md.Pattern = "/nimbara-tunnel";
  md.State = "active";
  md.IsTunnel = true;
  return std::unique_ptr<action::Action>(
      std::make_unique<action::TunnelAction>(std::move(md), std::move(params), out));
}

// Every action family by its ActionType, compared exactly.
struct Family {
  std::string_view type;
  Maker make;
};

// The match is case-sensitive and a row's place has no effect while the types differ. Both tunnel
// types share one maker; they stay distinguishable through params.Type.
constexpr Family kFamilies[] = {
    {"mode", make<action::ModeAction>},
    {"lifecycle", make<action::LifecycleAction>},
    {"lifecycleHttp", httpAction},
    {"invokehandler", make<action::InvokeHandlerAction>},
    {"applyincrementalchange", make<action::ApplyIncrementAction>},
    {"utilitylifecycle", make<action::UtilityLifecycleAction>},
    {"lifecycleTunnel", tunnelAction},
    {"tunnel-remote", tunnelAction},
};

}  // namespace

base::Result<std::unique_ptr<action::Action>> CreateAction(const CmdApp& app,
                                                           std::string_view appUrl,
                                                           std::ostream& out) {
  TRY_ASSIGN(std::string token, resource::AccessToken());

  action::ActionParams params;
  params.Id = app.cmdName;
  params.Type = app.CmdType;
  params.Token = std::move(token);
  // The order is positional: route "r", further arguments {"a", "b"} and application "x" give
  // {"r", "a", "b", "x"}.
  params.Args.emplace_back(appUrl);
  params.Args.insert(params.Args.end(), app.args.begin(), app.args.end());
  params.Args.push_back(app.TargetAppName);
  // Without flags, Options keeps its default; otherwise the action gets its own copy.
  if (app.flags) params.Options = *app.flags;

  for (const Family& family : kFamilies) {
    // Moving params inside the loop is sound because this line returns at once, so no later row
    // sees the moved-from value.
    if (family.type == app.CmdType) return family.make(app, std::move(params), out);
  }
  return base::Error(fmt::format("Can not find the target command type {}.", app.CmdType));
}

}  // namespace cli
