#include "action/statusaction.h"

#include <fmt/format.h>

#include "action/heading.h"
#include "action/probes.h"
#include "resource/config.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace action {

base::Status StatusAction::Do() {
  using terminal::EntityNameColor;
  TRY_ASSIGN(std::string apiEndpoint, resource::ApiEndpoint());
  TRY_ASSIGN(
      Target target,
      PrintHeading(out_, "Showing status of app {app} in org {org} / space {space}...\n", params_));
  const std::string& app = target.app;
  trace::Logger().Printf("Showing status of app {} in org {} / space {}...", app, target.org,
                         target.space);

  TRY_ASSIGN(std::string appGuid, security::CanAccessApp(app, out_));
  // The check has just had cf renew the token: the report uses the one cf holds now, which
  // after a long switch is no longer the one the run started with.
  if (auto token = resource::AccessToken(); token.ok() && !token->empty()) params_.Token = *token;
  TRY_ASSIGN(std::string status, GetAppStatus(apiEndpoint, appGuid, params_.Token));
  if (status == "stopped") {
    out_ << fmt::format("The application is {}, mode can not be detected\n",
                        EntityNameColor(status));
    return {};
  }

  auto mode = GetAppMode(kFirstInstance, apiEndpoint, appGuid, params_.Token, kNoRetries);
  if (!mode.ok()) {
    return base::Error::Told(out_,
                             fmt::format("The application is {}, but failed to detect the mode\n",
                                         EntityNameColor(status)));
  }
  if (*mode == "normal") {
    out_ << fmt::format("The application is {} in {} mode\n", EntityNameColor(status),
                        EntityNameColor(*mode));
    return {};
  }

  TRY_ASSIGN(std::string runtime, GetRuntimeStatus(params_.Route(), params_.Token));
  out_ << fmt::format("The application is {} in {} mode, and the runtime is {}\n",
                      EntityNameColor(status), EntityNameColor(*mode), EntityNameColor(runtime));
  if (runtime == "stopped") {
    out_ << fmt::format("\nNote the application {} in this situation.\n",
                        terminal::WarningColor("is not available"));
  }
  return {};
}

}  // namespace action
