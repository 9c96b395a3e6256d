#include "action/agentrequest.h"

#include <fmt/format.h>

#include "action/probes.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace action {

std::string RuntimeEndpoint(std::string_view route, std::string_view path) {
  return fmt::format("https://{}/VKOAGENT/v2/management/runtime{}", route, path);
}

util::Status CheckSegmentName(std::string_view what, std::string_view name) {
  // Percent-encoding leaves dots alone, and URL clients resolve these two as dot segments.
  if (name == "." || name == "..") {
    return util::Error(fmt::format("The {} name '{}' is not allowed", what, name));
  }
  return {};
}

util::Status SendRuntimeChange(const ActionParams& params, const RuntimeChange& change,
                               std::ostream& out) {
  auto passed = DevModeGate(params,
                            {"The app is stopped, please start the application in dev mode first",
                             "Please switch the application to {} mode first.\n"},
                            out);
  if (!passed.ok()) return std::move(passed).error();
  if (!*passed) return {};

  auto runtime = GetRuntimeStatus(params.Route(), params.Token);
  if (!runtime.ok()) return std::move(runtime).error();
  if (*runtime == "stopped") {
    out << "The runtime is already stopped\n";
    return {};
  }

  trace::Logger().Printf("{}", change.urlTrace);
  auto reply = util::SendPutRequest(change.url, params.Token, {}, nullptr, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->statusCode != 200) return util::GetErrorObjFromReader(reply->body);

  trace::Logger().Printf("{}", change.successTrace);
  out << terminal::SuccessColor("OK") << "\n\n";
  return {};
}

}  // namespace action
