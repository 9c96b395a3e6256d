/*
 * Switches an application between dev and normal mode: it sets an environment variable through the
 * host, restarts the application and then probes which mode came up. A request for the status, and
 * the end of a successful switch, both go to StatusAction, which prints its own heading and probes
 * afresh. The steps depend on their order, and apart from the mode probes a failing step returns
 * its error at once and skips the rest.
 */
#include "action/modeaction.h"

#include <fmt/format.h>

#include "action/heading.h"
#include "action/probes.h"
#include "action/statusaction.h"
#include "resource/config.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace action {
namespace {

constexpr std::string_view kDevModeVariable = "ENABLE_NIMBARA_DEV_MODE";

}  // namespace

base::Status ModeAction::Do() {
  using terminal::EntityNameColor;
  using terminal::SuccessColor;
  // Decided before the heading is printed, so a status request shows only the heading of the
  // report.
  if (params_.Id == "status") return StatusAction(params_, out_).Do();

  const std::string& app = params_.AppName();
  const std::string& mode = params_.Id;
  TRY_ASSIGN(Target target, PrintHeading(out_,
                                         "Switching app {app} in org {org} / space {space} to "
                                         "{mode} mode...\n",
                                         params_, {{"mode", EntityNameColor(mode)}}));
  trace::Logger().Printf("Switching app {} in org {} / space {} to '{}' mode...", app, target.org,
                         target.space, mode);

  TRY_ASSIGN(std::string appGuid, security::CanAccessApp(app, out_));
  TRY_ASSIGN(std::string apiEndpoint, resource::ApiEndpoint());
  TRY_ASSIGN(std::string status, GetAppStatus(apiEndpoint, appGuid, params_.Token));
  const bool started = status == "started";

  // Only a started application has a container to ask; a stopped one goes through the switch even
  // if it last ran in the requested mode.
  if (started) {
    auto current = GetAppMode(kFirstInstance, apiEndpoint, appGuid, params_.Token, kNoRetries);
    // A failed probe is no reason to stop: it is traced and the switch goes ahead.
    if (!current.ok()) {
      trace::Logger().Printf("Can not retrive the current mode of the application:  {}\n",
                             current.error().message());
    } else if (*current == mode) {
      out_ << fmt::format("The remote application is already in {} mode\n", EntityNameColor(mode));
      trace::Logger().Printf("Ignored since the remote application is already in '{}'  mode\n",
                             mode);
      return {};
    }
  }

  out_ << fmt::format("\nSetting the environment variable for {} mode...\n", EntityNameColor(mode));
  trace::Logger().Printf(
      "Setting the environment variable to change remote appliation mode to '{}' ...", mode);
  // Any mode but "dev" writes "false", so "normal" overrides a "true" set earlier. A running
  // container keeps its old environment, so the value counts only from the restart.
  TRY(resource::RunHostCommand(
      {"set-env", app, std::string(kDevModeVariable), mode == "dev" ? "true" : "false"}));
  out_ << SuccessColor("OK") << '\n';

  const char* progress = started ? "Restarting the application..." : "Starting the application...";
  trace::Logger().Println(progress);
  out_ << '\n' << progress << '\n';
  TRY(resource::RunHostCommand({"restart", app}));
  // Has to follow the restart: removed earlier, the variable would be missing when the application
  // starts.
  TRY(resource::RunHostCommand({"unset-env", app, std::string(kDevModeVariable)}));

  // The application has just started: its mode shows once the container answers.
  auto reached =
      GetAppMode(kFirstInstance, apiEndpoint, appGuid, params_.Token, kRetriesAfterSwitch);
  // The probe's own error goes to the trace alone; the user gets the general error below, as when
  // the probe answers "normal" after a switch to "dev".
  if (!reached.ok()) trace::Logger().Println(reached.error().message());
  if (reached.ok() && *reached == mode) {
    trace::Logger().Printf("The remote application mode is successfully changed to '{}'", mode);
    out_ << SuccessColor("OK") << "\n\n";
    return StatusAction(params_, out_).Do();
  }
  return base::Error(
      fmt::format("Cannot change the remote application to mode: {}. Check the log of the remote "
                  "application for more details",
                  mode));
}

}  // namespace action
