#include "action/lifecycleaction.h"

#include <fmt/format.h>

#include "action/probes.h"
#include "action/statusaction.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace action {
namespace {

struct Command {
  std::string_view id;
  std::string_view heading;  // "{}" for application, organisation and space
  std::string_view word;     // what the agent is asked to do
};

// The headings spell the word differently, as users have always seen them.
constexpr Command kCommands[] = {
    {"start-inplace", "In-place starting the runtime of app {} in org {} / space {}...\n", "start"},
    {"stop-inplace", "Inplace stopping the runtime of app {} in org {} / space {}...\n", "stop"},
    {"restart-inplace", "Inplace restarting the runtime of app {} in org {} / space {}...\n",
     "restart"},
};

}  // namespace

util::Status LifecycleAction::Do() {
  for (const Command& command : kCommands) {
    if (params_.Id != command.id) continue;
    auto org = resource::OrgName();
    if (!org.ok()) return std::move(org).error();
    auto space = resource::SpaceName();
    if (!space.ok()) return std::move(space).error();
    out_ << fmt::format(fmt::runtime(command.heading), terminal::EntityNameColor(params_.AppName()),
                        terminal::EntityNameColor(*org), terminal::EntityNameColor(*space));
    return doLifecycleAction(command.word);
  }
  return util::Error(fmt::format("The command '{}' is not recognized", params_.Id));
}

util::Status LifecycleAction::doLifecycleAction(std::string_view action) {
  const std::string url =
      fmt::format("https://{}/VKOAGENT/v1/management/runtime/action", params_.Route());
  auto passed = DevModeGate(params_,
                            {"The app is stopped, please start the application in dev mode first",
                             "Please switch the application to {} mode first.\n"},
                            out_);
  if (!passed.ok()) return std::move(passed).error();
  if (!*passed) return {};

  auto runtime = GetRuntimeStatus(params_.Route(), params_.Token);
  if (!runtime.ok()) return std::move(runtime).error();
  if (*runtime == "running" && action == "start") {
    out_ << "The runtime is already running\n";
    return {};
  }
  if (*runtime == "stopped" && action == "stop") {
    out_ << "The runtime is already stopped\n";
    return {};
  }

  trace::Logger().Printf("The lifecycle url is :{}", url);
  util::MemoryBody body(fmt::format("{{\"action\": \"{}\"}}", action));
  auto reply = util::SendPostRequest(url, params_.Token, {}, &body, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->statusCode != 200) return util::GetErrorObjFromReader(reply->body);

  trace::Logger().Printf("The application {} is successful\r\n", action);
  out_ << terminal::SuccessColor("OK") << "\n\n";
  Wait(std::chrono::seconds(3), "Waiting for the runtime to settle");
  return StatusAction(params_, out_).Do();
}

}  // namespace action
