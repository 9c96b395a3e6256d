#include "action/agentrequest.h"

#include "action/probes.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/json.h"

namespace action {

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
  // Any code but 200, even 204, takes the error path.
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
