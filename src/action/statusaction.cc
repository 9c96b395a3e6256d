#include "action/statusaction.h"

#include <fmt/format.h>

#include "action/heading.h"
#include "action/probes.h"
#include "resource/config.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace action {

util::Status StatusAction::Do() {
  using terminal::EntityNameColor;
  auto apiEndpoint = resource::ApiEndpoint();
  if (!apiEndpoint.ok()) return std::move(apiEndpoint).error();
  auto target =
      PrintHeading(out_, "Showing status of app {app} in org {org} / space {space}...\n", params_);
  if (!target.ok()) return std::move(target).error();
  const std::string& app = target->app;
  trace::Logger().Printf("Showing status of app {} in org {} / space {}...", app, target->org,
                         target->space);

  auto appGuid = security::CanAccessApp(app, out_);
  if (!appGuid.ok()) return std::move(appGuid).error();
  auto status = GetAppStatus(*apiEndpoint, *appGuid, params_.Token);
  if (!status.ok()) return std::move(status).error();
  if (*status == "stopped") {
    out_ << fmt::format("The application is {}, mode can not be detected\n",
                        EntityNameColor(*status));
    return {};
  }

  auto mode = GetAppMode(kFirstInstance, *apiEndpoint, *appGuid, params_.Token, kNoRetries);
  if (!mode.ok()) {
    out_ << fmt::format("The application is {}, but failed to detect the mode\n",
                        EntityNameColor(*status));
    return util::Error::Told();
  }
  if (*mode == "normal") {
    out_ << fmt::format("The application is {} in {} mode\n", EntityNameColor(*status),
                        EntityNameColor(*mode));
    return {};
  }

  auto runtime = GetRuntimeStatus(params_.Route(), params_.Token);
  if (!runtime.ok()) return std::move(runtime).error();
  out_ << fmt::format("The application is {} in {} mode, and the runtime is {}\n",
                      EntityNameColor(*status), EntityNameColor(*mode), EntityNameColor(*runtime));
  if (*runtime == "stopped") {
    out_ << fmt::format("\nNote the application {} in this situation.\n",
                        terminal::WarningColor("is not available"));
  }
  return {};
}

}  // namespace action
