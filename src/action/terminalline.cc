#include "action/terminalline.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/fd.h"

namespace action {

namespace {

std::atomic<int> activeFd{-1};
std::atomic<bool> activeShown{false};

}  // namespace

int ActiveLineFd() {
  return activeFd.load();
}
bool ActiveLineShown() {
  return activeShown.load();
}

TerminalLine::TerminalLine(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {
  if (!terminal_) return;
  previousFd_ = activeFd.exchange(fd);
  activeShown = false;
}

TerminalLine::~TerminalLine() {
  if (!terminal_) return;
  activeShown = false;
  activeFd = previousFd_;
}

void TerminalLine::Show(std::string_view text) {
  if (!terminal_) return;
  write(std::string(kWipeLine) + std::string(text));
  shown_ = true;
  activeShown = true;
}

void TerminalLine::Append(std::string_view text) {
  if (!terminal_) return;
  write(text);
  shown_ = true;
  activeShown = true;
}

void TerminalLine::Wipe() {
  if (!terminal_ || !shown_) return;
  write(kWipeLine);
  shown_ = false;
  activeShown = false;
}

// With write(2) alone: a signal handler may write the line too, and the console's guard of
// std::cerr would show the line's control bytes as escapes. A failed write is ignored: a
// display that cannot be written is no reason to stop the step.
void TerminalLine::write(std::string_view bytes) const {
  base::WriteAll(fd_, bytes);
}

}  // namespace action
