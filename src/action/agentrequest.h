// What the actions that talk to the container agent share: the endpoint URLs, the check of
// a name typed by the user before it becomes a path segment, the gate that a runtime change
// passes first, and the reading of a reply that counts only with 200.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "action/action.h"
#include "base/result.h"
#include "util/http.h"

namespace action {

// An endpoint of the container agent: "https://" + route + "/VKOAGENT/" + version, then the
// path as the calls below build it. Text from the program is appended as written; text
// typed by the user only percent-encoded, so that it can neither end its segment nor start
// a query.
class AgentUrl {
 public:
  // version is the API's, such as "v1".
  AgentUrl(std::string_view route, std::string_view version);

  // Appends fixed path text as written, such as "/management/runtime".
  AgentUrl& Path(std::string_view fixed);
  // Appends "/" and one segment typed by the user, percent-encoded (base::PathEscape).
  AgentUrl& Segment(std::string_view typed);
  // Appends every "/"-separated part of a path typed by the user as a Segment, empty
  // parts included: "a/b c" appends "/a/b%20c", "" appends "/".
  AgentUrl& Segments(std::string_view typedPath);
  // Appends "?" and query, whose values the caller has escaped.
  AgentUrl& Query(std::string_view query);

  const std::string& str() const { return url_; }

 private:
  std::string url_;
};

// Refuses the names "." and "..", which as a path segment would name another endpoint of
// the agent, with the error "The <what> name '<name>' is not allowed". Every other name,
// the empty one included, passes; it is then sent percent-encoded (AgentUrl::Segment).
base::Status CheckSegmentName(std::string_view what, std::string_view name);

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
