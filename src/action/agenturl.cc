#include "action/agenturl.h"

#include <fmt/format.h>

#include "base/text.h"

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

}  // namespace action
