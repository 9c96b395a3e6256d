/*
 * Turns one of three command ids into a word posted to the container agent. Do finds the id's row
 * in a fixed table, and doLifecycleAction takes the word through the gate, the request, a pause
 * and the status report. A failure at one step ends the run before the next.
 */
#include "action/lifecycleaction.h"

#include <fmt/format.h>

#include <optional>

#include "action/agentrequest.h"
#include "action/agenturl.h"
#include "action/heading.h"
#include "action/statusaction.h"
#include "action/wait.h"
#include "trace/trace.h"
#include "util/http.h"

namespace action {
namespace {

// One row of the command table. A skipWhen of nullopt, as restart has, means no runtime state
// makes the command pointless.
struct Command {
  std::string_view id;
  std::string_view heading;
  std::string_view word;                     // what the agent is asked to do
  std::optional<std::string_view> skipWhen;  // the runtime state in which nothing is to do
};

// The headings spell the word differently, as users have always seen them.
constexpr Command kCommands[] = {
    {"start-inplace",
     "In-place starting the runtime of app {app} in org {org} / space {space}...\n", "start",
     "running"},
    {"stop-inplace", "Inplace stopping the runtime of app {app} in org {org} / space {space}...\n",
     "stop", "stopped"},
    {"restart-inplace",
     "Inplace restarting the runtime of app {app} in org {org} / space {space}...\n", "restart",
     std::nullopt},
};

}  // namespace

base::Status LifecycleAction::Do() {
  for (const Command& command : kCommands) {
    if (params_.Id != command.id) continue;
    TRY(PrintHeading(out_, command.heading, params_));
    return doLifecycleAction(command.word, command.skipWhen);
  }
  return base::Error(fmt::format("The command '{}' is not recognized", params_.Id));
}

base::Status LifecycleAction::doLifecycleAction(std::string_view action,
                                                std::optional<std::string_view> skipWhen) {
  const std::string url = AgentUrl(params_.Route(), "v1").Path("/management/runtime/action").str();
  TRY_ASSIGN(bool go, PassRuntimeGate(params_, skipWhen, out_));
  // A false go still counts as success, but neither the request nor the status report follows.
  if (!go) return {};

  trace::Logger().Printf("The lifecycle url is :{}", url);
  // Doubled braces are fmt's escape for literal ones, so "stop" gives {"action": "stop"}. The word
  // is not JSON-escaped, which holds because it comes from the table.
  util::MemoryBody body(fmt::format("{{\"action\": \"{}\"}}", action));
  TRY(ExpectOk(util::SendPostRequest(url, params_.Token, {}, &body, true),
               fmt::format("The application {} is successful\r\n", action), out_));
  Wait(std::chrono::seconds(3), "Waiting for the runtime to settle");
  // The report's own error becomes the command's result, even though the agent has accepted the
  // action by then.
  return StatusAction(params_, out_).Do();
}

}  // namespace action
