// The signals that end a run in its middle: Ctrl-C (INT), a closed terminal (HUP), TERM,
// QUIT and a broken pipe (PIPE). While an Ending exists, such a signal first cleans up what
// the run shows on its terminal and says what it leaves behind, then ends the process as
// the signal ends it (the exit status a shell shows for it stays the signal's):
//   - the terminal line in use (terminalline.h) is wiped when text stands on it, and on
//     Ctrl-C in any case, with the "^C" that the terminal echoed on it; without a line,
//     Ctrl-C wipes that "^C" on standard error when it is a terminal;
//   - on Ctrl-C, the interrupt note (what became of an upload) follows on that terminal;
//   - on any of them, every ending note that stands (what a half-done change leaves on the
//     platform, with the command that undoes it) goes to standard error, terminal or not.
// A hang-up or other ending signal handled while a Ctrl-C is pending counts as the Ctrl-C
// (cf, which holds the terminal, may end of the Ctrl-C before we run).
// Everything is written with write(2) alone, as a signal handler may.
#pragma once

#include <string>
#include <string_view>

namespace action {

// Takes the signals over while it exists; nested Endings share one set of handlers, and
// the last one gives the signals back as they were. A signal that the run was started to
// ignore (nohup's HUP) stays ignored.
class Ending {
 public:
  Ending();
  ~Ending();
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
};

// The text that Ctrl-C writes after wiping the line, on the line's terminal only; empty:
// none. note must stay valid until it is replaced (a literal, for one).
void SetInterruptNote(std::string_view note);

// A note that any ending signal writes to standard error while the note exists. It takes
// the signals over itself (it holds an Ending). Notes stand one at a time: a second one
// replaces the first until it goes.
class EndingNote {
 public:
  explicit EndingNote(std::string text);
  ~EndingNote();
  EndingNote(const EndingNote&) = delete;
  EndingNote& operator=(const EndingNote&) = delete;

  const std::string& text() const { return text_; }

 private:
  Ending ending_;
  std::string text_;
  const std::string* previous_;
};

}  // namespace action
