#include "action/statusaction.h"

#include <fmt/format.h>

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
  auto org = resource::OrgName();
  if (!org.ok()) return std::move(org).error();
  auto space = resource::SpaceName();
  if (!space.ok()) return std::move(space).error();
  const std::string& app = params_.AppName();

  out_ << fmt::format("Showing status of app {} in org {} / space {}...\n", EntityNameColor(app),
                      EntityNameColor(*org), EntityNameColor(*space));
  trace::Logger().Printf("Showing status of app {} in org {} / space {}...", app, *org, *space);

  auto appGuid = security::CanAccessApp(app, out_);
  if (!appGuid.ok()) return std::move(appGuid).error();
  auto status = GetAppStatus(*apiEndpoint, *appGuid, params_.Token);
  if (!status.ok()) return std::move(status).error();
  if (*status == "stopped") {
    out_ << fmt::format("The application is {}, mode can not be detected\n",
                        EntityNameColor(*status));
    return {};
  }

  auto mode = GetAppMode(0, *apiEndpoint, *appGuid, params_.Token, 0);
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
