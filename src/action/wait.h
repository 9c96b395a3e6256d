// The waits that the platform needs (a restarting runtime, a restarting application, the
// pause between probes or tunnel attempts): how long they take as the run's setting shortens
// them, and the wait itself, which shows on a terminal what it awaits.
#pragma once

#include <chrono>
#include <string_view>

namespace action {

// Waits as the platform needs (a restarting runtime, a restarting application), sleeping
// on the run's clock (base::RunClock()). While standard error is a terminal, `what` is
// shown there until the wait ends. The setting TARNWICK_WAIT_SCALE (a factor such as 0.01)
// shortens every wait; it exists for the end-to-end tests, which run the binary and would
// otherwise spend minutes waiting (the unit tests give the run a clock of their own).
void Wait(std::chrono::milliseconds duration, std::string_view what);

// A wait's duration as TARNWICK_WAIT_SCALE shortens it, for waits that run as timers.
std::chrono::milliseconds ScaledWait(std::chrono::milliseconds duration);

}  // namespace action
