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

}  // namespace action
