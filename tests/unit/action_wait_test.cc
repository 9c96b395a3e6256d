#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "action/probes.h"
#include "terminal/console.h"

namespace {

// On a terminal the wait says what it waits for, and wipes the note when it is over: with
// the console guarded as a run guards it, the wipe still reaches the terminal as itself.
TEST(Wait, ShowsWhatIsAwaitedOnATerminalOnly) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  ::setenv("TARNWICK_WAIT_SCALE", "0", 1);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(terminal, STDERR_FILENO);
  std::streambuf* const plainOut = std::cout.rdbuf();
  std::streambuf* const plainErr = std::cerr.rdbuf();
  terminal::GuardConsole();
  action::Wait(std::chrono::seconds(3), "Waiting for the runtime to settle");
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(plainOut);
  std::cerr.rdbuf(plainErr);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(terminal);

  // The note and its wipe are two writes: read until the terminal has nothing more.
  std::string shown;
  char buffer[256];
  pollfd ready{controller, POLLIN, 0};
  while (::poll(&ready, 1, 200) == 1) {
    ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(controller);
  EXPECT_EQ(shown, "Waiting for the runtime to settle...\r\x1b[K");
  ::unsetenv("TARNWICK_WAIT_SCALE");
}

}  // namespace
