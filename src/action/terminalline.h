// A line on a terminal that a long step writes over in place: how far an upload got
// (progress.h), what a wait awaits (wait.h). Once the step is over the line is wiped, so
// nothing of it stays on screen; when its stream is no terminal nothing of it is written,
// so piped or captured output never holds it.
#pragma once

#include <string_view>

namespace action {

// Back to the start of the line, which is cleared to its end.
inline constexpr std::string_view kWipeLine = "\r\x1b[K";

// The line on a terminal is the one that a signal ending the run wipes (ending.h): the
// last one made that still exists.
class TerminalLine {
 public:
  // The line on fd, when fd is a terminal; bytes go out with write(2) alone. Whoever wrote
  // to fd through a stream flushes it first.
  explicit TerminalLine(int fd);
  ~TerminalLine();
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  bool terminal() const { return terminal_; }
  // Whether text stands on the line.
  bool shown() const { return shown_; }

  // Writes text over what the line held: the wipe and text in one write.
  void Show(std::string_view text);
  // Writes text after what the line holds; on a line that holds nothing, it starts it.
  void Append(std::string_view text);
  // Wipes the line when text stands on it.
  void Wipe();

 private:
  void write(std::string_view bytes) const;

  int fd_;
  bool terminal_;
  bool shown_ = false;
  int previousFd_ = -1;  // the line in use before this one
};

// For the signal handlers: the descriptor of the line in use (-1: none on a terminal), and
// whether text stands on it.
int ActiveLineFd();
bool ActiveLineShown();

}  // namespace action
