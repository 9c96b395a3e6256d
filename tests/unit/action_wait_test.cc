#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "action/ending.h"
#include "action/wait.h"
#include "fake_clock.h"
#include "resource/runscope.h"
#include "terminal/console.h"

namespace {

// Reads fd until it has nothing more for 300 ms, or until text has arrived (when given).
std::string readUntilQuiet(int fd, const std::string& text = "") {
  std::string shown;
  char buffer[512];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 300) == 1) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
    if (!text.empty() && shown.find(text) != std::string::npos) break;
  }
  return shown;
}

// A child process whose standard error is errFd, running body; the parent gets its pid.
template <class Body>
pid_t runChild(int errFd, Body body) {
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errFd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  return pid;
}

int endingSignal(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// Ctrl-C in a wait on a terminal: the line goes, with the "^C" that the terminal echoed on
// it, and the process ends as SIGINT ends it.
TEST(Ending, CtrlCInAWaitWipesItsLine) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  const pid_t pid = runChild(terminal, [] {
    unit_test::FakeClock clock;  // a wait that lasts until the signal
    clock.whileSleeping = [] {
      for (;;)
        ::pause();
    };
    const resource::RunScope run({.clock = &clock});
    action::Wait(std::chrono::seconds(20), "Waiting for the application to report its mode");
  });
  ::close(terminal);
  std::string shown = readUntilQuiet(controller, "mode...");
  ::kill(pid, SIGINT);
  shown += readUntilQuiet(controller);
  ::close(controller);
  EXPECT_EQ(endingSignal(pid), SIGINT);
  EXPECT_EQ(shown, "Waiting for the application to report its mode...\r\x1b[K");
}

// Ctrl-C reaches cf too, and cf's end hangs the terminal up: when the hang-up is handled
// first with the Ctrl-C still pending, the run ends as Ctrl-C ends it, "^C" wiped and all.
TEST(Ending, AHangUpBehindACtrlCEndsAsTheCtrlC) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  const pid_t pid = runChild(terminal, [] {
    const action::EndingNote note("left: a variable\n");
    sigset_t both;
    ::sigemptyset(&both);
    ::sigaddset(&both, SIGINT);
    ::sigaddset(&both, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &both, nullptr);
    ::raise(SIGINT);
    ::raise(SIGHUP);
    ::sigprocmask(SIG_UNBLOCK, &both, nullptr);  // the hang-up, the lower number, comes first
  });
  ::close(terminal);
  const std::string shown = readUntilQuiet(controller);
  ::close(controller);
  EXPECT_EQ(endingSignal(pid), SIGINT);
  EXPECT_EQ(shown, "\r\x1b[Kleft: a variable\r\n");
}

// A note stands from its making to its end: any ending signal writes it to standard error,
// also into a pipe; once it is gone, nothing is written and the signal ends the process as
// it would without us.
TEST(Ending, NotesAreWrittenWhileTheyStand) {
  struct Case {
    int signal;
    bool noteStands;
    std::string want;
  } cases[] = {
      {SIGTERM, true, "left: a variable\n"},
      {SIGHUP, true, "left: a variable\n"},
      {SIGINT, true, "left: a variable\n"},
      {SIGTERM, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = runChild(pipeFds[1], [&c] {
      {
        const action::EndingNote note("left: a variable\n");
        if (c.noteStands) ::raise(c.signal);
      }
      ::raise(c.signal);
    });
    ::close(pipeFds[1]);
    std::string written = readUntilQuiet(pipeFds[0]);
    ::close(pipeFds[0]);
    EXPECT_EQ(endingSignal(pid), c.signal);
    EXPECT_EQ(written, c.want);
  }
}

// On a terminal the wait says what it waits for, and wipes the note when it is over: with
// the console guarded as a run guards it, the wipe still reaches the terminal as itself.
TEST(Wait, ShowsWhatIsAwaitedOnATerminalOnly) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  unit_test::FakeClock clock;
  const resource::RunScope run({.clock = &clock});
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
  EXPECT_EQ(clock.Slept(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
}

}  // namespace
