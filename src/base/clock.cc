#include "base/clock.h"

#include <atomic>
#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock systemClock;
// Atomic: the upload's packing thread reads the clock too.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& RunClock() {
  Clock* clock = installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock;
}

Clock* SetClock(Clock* clock) {
  return installed.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace base
