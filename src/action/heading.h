// The heading line that every action prints before it contacts the agent: what it does,
// to which application, in which organisation and space.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "action/action.h"
#include "base/result.h"

namespace action {

// Whose application an action is about, as its heading names it.
struct Target {
  std::string app;
  std::string org;
  std::string space;
};

// The application of params (its last argument) with the organisation and space names of
// the host's target. Errors: the configuration's, for a name that cannot be read.
base::Result<Target> ReadTarget(const ActionParams& params);

// A further named value of a heading, inserted as given (colour it where it needs colour).
struct HeadingValue {
  const char* name;
  std::string value;
};

// Prints heading, in which {app}, {org} and {space} stand for the target's names in the
// entity colour and every further {name} for the value of that name in extra. heading is
// one of the program's own texts; a name it uses must be given.
void PrintHeading(std::ostream& out, std::string_view heading, const Target& target,
                  std::initializer_list<HeadingValue> extra = {});

// ReadTarget, then PrintHeading. Nothing is printed when the target cannot be read.
base::Result<Target> PrintHeading(std::ostream& out, std::string_view heading,
                                  const ActionParams& params,
                                  std::initializer_list<HeadingValue> extra = {});

}  // namespace action
