// Text from outside (a reply's body in the trace, a typed path, a name the platform sends)
// must not drive the terminal it is shown on: an escape sequence in it could set the
// window's title, clear the screen or move the cursor over what was printed. On a terminal,
// standard output and standard error pass through a filter that shows such bytes as
// escapes ("\x1b") and lets through only line breaks, tabs and colour (SGR) sequences,
// which is all that this program writes itself. Anything else (a pipe, a file) gets the
// bytes as they are.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// The filter, fed in pieces: a sequence may be split across Feed calls. Shown bytes:
// "\n", "\t", "\r\n", printable ASCII, UTF-8 other than the C1 controls (U+0080 to
// U+009F), bytes that are no UTF-8 (a terminal shows them as replacement characters), and
// complete SGR sequences ESC "[" digits and ";" "m". Every other control byte appears as
// "\xNN", a C1 control as "\u00NN".
class ControlFilter {
 public:
  // Appends what can be shown of text to out; the start of a sequence waits for more.
  void Feed(std::string_view text, std::string& out);
  // Ends the input: what still waits is shown as escapes.
  void Finish(std::string& out);

 private:
  void escapePending(std::string& out);

  std::string pending_;  // the start of an ESC sequence, a CR, or a 0xC2 lead byte
};

// When standard output or standard error is a terminal, routes std::cout or std::cerr
// through a ControlFilter. Output reaches the terminal when the stream is flushed, or when
// its buffer fills.
void GuardConsole();

}  // namespace terminal
