// The vocabulary that the command line, the runner and the actions share: what every
// action receives, and the interfaces through which the runner drives it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace action {

// Names an action family: "mode", "lifecycle", "lifecycleHttp", "invokehandler",
// "applyincrementalchange", "utilitylifecycle", "lifecycleTunnel", "tunnel-remote".
using ActionType = std::string;

// The value of an option: the command line gives booleans; an action built by other means
// may be given a number or a text (the tunnel's "localport").
using OptionValue = std::variant<bool, std::int64_t, std::string>;
using OptionMap = std::map<std::string, OptionValue>;

// The state held in an action's metadata; the factory always gives "active".
using State = std::string;

// What every action receives.
struct ActionParams {
  std::string Id;                 // the command name; for mode: "dev", "normal", "status"
  ActionType Type;                // the family of the command
  std::string Token;              // the access token exactly as the host stores it
  std::vector<std::string> Args;  // the route first, the command's words, the app last
  OptionMap Options;              // the command's options by name; empty when none

  // The route (first element) and the application name (last element); empty when Args is.
  const std::string& Route() const;
  const std::string& AppName() const;
  // The command's last own argument, the element before the application name (a handler
  // or utility name); empty when the command line gave none.
  std::string LastArgument() const;
  // The option's value when it is there and a boolean; false otherwise.
  bool BoolOption(const std::string& name) const;
};

// The metadata of the HTTP-style actions and the tunnel.
struct ActionMetadata {
  std::string Id;
  bool SupportConcurrency = false;
  std::string Pattern;
  action::State State;
  bool IsTunnel = false;
};

// Carries out one command.
class Action {
 public:
  virtual ~Action() = default;
  virtual base::Status Do() = 0;
};

// An action that checks its parameters before it runs; the runner does not call Do when
// Validate fails.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual base::Status Validate() = 0;
};

// An action that is configured after it was created (the registered file actions).
class ActionInfoSetter {
 public:
  virtual ~ActionInfoSetter() = default;
  virtual void SetMetaData(const ActionMetadata& metaData) = 0;
  virtual void SetParam(const ActionParams& params) = 0;
};

}  // namespace action
