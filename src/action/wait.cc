#include "action/wait.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "action/ending.h"
#include "action/terminalline.h"
#include "base/clock.h"

namespace action {
namespace {

// The factor that TARNWICK_WAIT_SCALE applies to every wait; 1 unless set to a number
// between 0 and 1.
double waitScale() {
  const char* value = std::getenv("TARNWICK_WAIT_SCALE");
  if (value == nullptr || *value == '\0') return 1.0;
  char* end = nullptr;
  double parsed = std::strtod(value, &end);
  return end != value && *end == '\0' && parsed >= 0 && parsed <= 1 ? parsed : 1.0;
}

}  // namespace

std::chrono::milliseconds ScaledWait(std::chrono::milliseconds duration) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(duration.count()) * waitScale()));
}

void Wait(std::chrono::milliseconds duration, std::string_view what) {
  // Straight to the descriptor, as the progress line writes: the console's guard would
  // show the line's own control bytes as escapes. What the streams hold goes first.
  std::cout.flush();
  std::cerr.flush();
  const Ending ending;  // Ctrl-C takes the line, and the "^C" on it, away
  TerminalLine line(STDERR_FILENO);
  line.Append(std::string(what) + "...");
  base::RunClock().Sleep(ScaledWait(duration));
  // The note goes again once the wait is over, so that nothing is left behind on screen.
  line.Wipe();
}

}  // namespace action
