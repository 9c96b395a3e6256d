#include "action/action.h"

namespace action {
namespace {
const std::string kNothing;
}  // namespace

const std::string& ActionParams::Route() const {
  return Args.empty() ? kNothing : Args.front();
}
const std::string& ActionParams::AppName() const {
  return Args.empty() ? kNothing : Args.back();
}
std::string ActionParams::LastArgument() const {
  // With only the route and the application, the element before the last is the route.
  return Args.size() > 2 ? Args[Args.size() - 2] : std::string();
}

bool ActionParams::BoolOption(const std::string& name) const {
  auto found = Options.find(name);
  if (found == Options.end()) return false;
  const bool* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

}  // namespace action
