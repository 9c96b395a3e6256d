#include "action/agentrequest.h"

#include <fmt/format.h>

#include "action/probes.h"
#include "base/text.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/json.h"

namespace action {

AgentUrl::AgentUrl(std::string_view route, std::string_view version)
    : url_(fmt::format("https://{}/VKOAGENT/{}", route, version)) {}

AgentUrl& AgentUrl::Path(std::string_view fixed) {
  url_ += fixed;
  return *this;
}

AgentUrl& AgentUrl::Segment(std::string_view typed) {
  url_ += '/';
  url_ += base::PathEscape(typed);
  return *this;
}

AgentUrl& AgentUrl::Segments(std::string_view typedPath) {
  for (;;) {
    std::size_t slash = typedPath.find('/');
    Segment(typedPath.substr(0, slash));
    if (slash == std::string_view::npos) return *this;
    typedPath.remove_prefix(slash + 1);
  }
}

AgentUrl& AgentUrl::Query(std::string_view query) {
  url_ += '?';
  url_ += query;
  return *this;
}

base::Status CheckSegmentName(std::string_view what, std::string_view name) {
  // Percent-encoding leaves dots alone, and URL clients resolve these two as dot segments.
  if (name == "." || name == "..") {
    return base::Error(fmt::format("The {} name '{}' is not allowed", what, name));
  }
  return {};
}

base::Result<bool> PassRuntimeGate(const ActionParams& params,
                                   std::optional<std::string_view> skipWhen, std::ostream& out) {
  auto passed = DevModeGate(params, kRuntimeGate, out);
  if (!passed.ok() || !*passed) return passed;

  TRY_ASSIGN(const std::string runtime, GetRuntimeStatus(params.Route(), params.Token));
  if (skipWhen && runtime == *skipWhen) {
    out << "The runtime is already " << *skipWhen << "\n";
    return false;
  }
  return true;
}

base::Status ExpectOk(const base::Result<util::Response>& reply, std::string_view successTrace,
                      std::ostream& out) {
  if (!reply.ok()) return reply.error();
  if (reply->statusCode != 200) return util::GetErrorObjFromReader(reply->body);
  trace::Logger().Printf("{}", successTrace);
  out << terminal::SuccessColor("OK") << "\n\n";
  return {};
}

base::Status SendRuntimeChange(const ActionParams& params, const RuntimeChange& change,
                               std::ostream& out) {
  TRY_ASSIGN(const bool go, PassRuntimeGate(params, "stopped", out));
  if (!go) return {};

  trace::Logger().Printf("{}", change.urlTrace);
  return ExpectOk(util::SendPutRequest(change.url, params.Token, {}, nullptr, true),
                  change.successTrace, out);
}

}  // namespace action
