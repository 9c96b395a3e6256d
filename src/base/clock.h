// The time that the run's waits take and measure: the waits the platform needs (a
// restarting runtime, an application that reports its mode) sleep on it, and the upload's
// progress line reads it. One seam for both, so that a test runs a wait without spending
// it and checks how long it was.
#pragma once

#include <chrono>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;

  // The time now, on a clock that never goes back.
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Returns once duration has passed (at once for zero or less).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The clock of the run: the one SetClock set, else the system's (steady_clock and a real
// sleep). Safe to call from any thread.
Clock& RunClock();

// Makes RunClock() answer clock (not owned; it must outlive its use); nullptr goes back to
// the system's. Returns the clock it replaces (nullptr for the system's). The run's scope
// sets it (resource/runscope.h); not to be called while a wait runs.
Clock* SetClock(Clock* clock);

}  // namespace base
