// An environment variable set or unset for the life of an object, for the unit tests of
// settings that the code reads from the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace unit_test {

class ScopedEnv {
 public:
  // Sets name to value, or unsets it for std::nullopt; the old state comes back at the end.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace unit_test
