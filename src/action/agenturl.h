// The URLs of the container agent's endpoints, and the check of a name typed by the user
// before it becomes one of their path segments. Both the probes and the requests that
// change something build their URLs here.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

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

}  // namespace action
