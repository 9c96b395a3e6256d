// What the actions that talk to the container agent share: the gate that a runtime change
// passes first, and the reading of a reply that counts only with 200 (the endpoint URLs
// are agenturl.h's).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "action/action.h"
#include "base/result.h"
#include "util/http.h"

namespace action {

// Before the runtime is changed: the dev-mode gate with the runtime actions' texts
// (kRuntimeGate), then the runtime's status. When the runtime is already in the state
// skipWhen ("running" or "stopped"), prints "The runtime is already <state>" and the change
// is skipped; nullopt skips nothing. Returns true when the change goes ahead, false when it
// was refused or skipped (no error; nothing was sent). Errors: the gate's and the runtime
// probe's, unchanged.
base::Result<bool> PassRuntimeGate(const ActionParams& params,
                                   std::optional<std::string_view> skipWhen, std::ostream& out);

// Reads the reply of a request that counts only with status 200: then successTrace goes to
// the trace log and "OK" and a blank line are printed. Errors: a transport failure
// unchanged; for another status the error made of the body (util::GetErrorObjFromReader),
// an empty body giving an empty message that still counts as a failure.
base::Status ExpectOk(const base::Result<util::Response>& reply, std::string_view successTrace,
                      std::ostream& out);

// One change of the runtime, with its trace texts already rendered.
struct RuntimeChange {
  std::string url;           // the agent endpoint that receives the PUT
  std::string urlTrace;      // written to the trace log before the request
  std::string successTrace;  // written to the trace log after a 200 reply
};

// PassRuntimeGate, skipping a stopped runtime; then PUTs change.url without a body
// (params.Token, no extra headers, forceSecure) and reads the reply with ExpectOk.
base::Status SendRuntimeChange(const ActionParams& params, const RuntimeChange& change,
                               std::ostream& out);

}  // namespace action
