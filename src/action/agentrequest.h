// What the actions that talk to the container agent's runtime management share: the
// endpoint URLs, the check of a name typed by the user before it becomes a path segment,
// and the gated PUT with which the handler invocation and the incremental change hand the
// runtime its work.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "action/action.h"
#include "util/result.h"

namespace action {

// "https://" + route + "/VKOAGENT/v2/management/runtime" + path; path is used as given.
std::string RuntimeEndpoint(std::string_view route, std::string_view path);

// Refuses the names "." and "..", which as a path segment would name another endpoint of
// the agent, with the error "The <what> name '<name>' is not allowed". Every other name,
// the empty one included, passes; it is then sent percent-encoded (util::PathEscape).
util::Status CheckSegmentName(std::string_view what, std::string_view name);

// One change of the runtime, with its trace texts already rendered.
struct RuntimeChange {
  std::string url;           // the agent endpoint that receives the PUT
  std::string urlTrace;      // written to the trace log before the request
  std::string successTrace;  // written to the trace log after a 200 reply
};

// Runs the dev-mode gate for params (the texts of the handler invocation), then the runtime
// check: a stopped runtime prints "The runtime is already stopped" and ends without error.
// Otherwise PUTs change.url without a body (params.Token, no extra headers, forceSecure) and
// prints OK followed by a blank line on a 200 reply. A refusal sends nothing to the agent.
// Errors: those of the gate, the runtime probe and the transport unchanged; for a reply
// other than 200 the error made of its body (util::GetErrorObjFromReader), an empty body
// giving an empty message that still counts as a failure.
util::Status SendRuntimeChange(const ActionParams& params, const RuntimeChange& change,
                               std::ostream& out);

}  // namespace action
