#include "action/modeaction.h"

#include <fmt/format.h>

#include <iostream>

#include "action/ending.h"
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

// What a switch that ends between setting the variable and removing it leaves behind: the
// variable decides the mode of the application's next start, whoever starts it.
std::string leftover(std::string_view app, std::string_view mode, std::string_view value) {
  return fmt::format(
      "{} is still set to {} on app {}: whenever {} starts next, by anyone, it starts in {} "
      "mode. To remove the variable: cf unset-env {} {}\n",
      kDevModeVariable, value, app, app, mode, app, kDevModeVariable);
}

std::string interruptedNote(std::string_view app, std::string_view mode, std::string_view value) {
  return fmt::format(
      "The switch to {} mode ended after cf had set {} to {} on app {}, before it was removed "
      "again: whenever {} starts next, by anyone, it may start in {} mode. To remove the "
      "variable: cf unset-env {} {}\n",
      mode, kDevModeVariable, value, app, app, mode, app, kDevModeVariable);
}

// Tells on standard error, ahead of the failure report, what the failed step left.
void tellLeftover(std::string_view text) {
  std::cout.flush();
  std::cerr << text;
  std::cerr.flush();
}

}  // namespace

base::Status ModeAction::Do() {
  using terminal::EntityNameColor;
  using terminal::SuccessColor;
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

  if (started) {
    auto current = GetAppMode(kFirstInstance, apiEndpoint, appGuid, params_.Token, kNoRetries);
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
  const std::string value = mode == "dev" ? "true" : "false";
  TRY(resource::RunHostCommand({"set-env", app, std::string(kDevModeVariable), value}));
  out_ << SuccessColor("OK") << '\n';

  {
    // From here until cf has removed the variable again, a signal that ends the run tells
    // what it leaves on the application.
    const EndingNote interrupted(interruptedNote(app, mode, value));
    const char* progress =
        started ? "Restarting the application..." : "Starting the application...";
    trace::Logger().Println(progress);
    out_ << '\n' << progress << '\n';
    if (base::Status restarted = resource::RunHostCommand({"restart", app}); !restarted.ok()) {
      tellLeftover("The restart through cf did not complete, and " + leftover(app, mode, value));
      return restarted;
    }
    if (base::Status unset =
            resource::RunHostCommand({"unset-env", app, std::string(kDevModeVariable)});
        !unset.ok()) {
      tellLeftover(fmt::format("The application did restart, with {} set to {}, but cf could "
                               "not remove the variable afterwards. ",
                               kDevModeVariable, value) +
                   leftover(app, mode, value));
      return unset;
    }
  }

  // The restart may have outlasted the token read at the start: the probes take the one
  // that cf holds now.
  TRY_ASSIGN(std::string token, security::RefreshToken());
  if (!token.empty()) params_.Token = std::move(token);

  // The application has just started: its mode shows once the container answers.
  auto reached =
      GetAppMode(kFirstInstance, apiEndpoint, appGuid, params_.Token, kRetriesAfterSwitch);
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
