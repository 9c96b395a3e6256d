// A clock for the unit tests, given to the run through its scope (resource/runscope.h): a
// wait returns at once and moves the clock on by its length, which the test reads back,
// and a test moves the clock on itself where the code measures time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace unit_test {

class FakeClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Records the wait and moves the clock on by it, then runs whileSleeping when one is set
  // (a wait that must last until a signal ends the process: ::pause).
  void Sleep(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      slept_.push_back(duration);
      now_ += duration;
    }
    if (whileSleeping) whileSleeping();
  }

  void Advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

  // Every wait's length, in order.
  std::vector<std::chrono::milliseconds> Slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

  std::function<void()> whileSleeping;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> slept_;
};

}  // namespace unit_test
