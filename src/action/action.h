// The vocabulary that the command line and the actions share.
#pragma once

#include <string>

namespace action {

// Names an action family: "mode", "lifecycle", "lifecycleHttp", "invokehandler",
// "applyincrementalchange", "utilitylifecycle", "lifecycleTunnel", "tunnel-remote".
using ActionType = std::string;

}  // namespace action
