#include "action/terminalline.h"

#include <unistd.h>

#include <string>

#include "util/fd.h"

namespace action {

TerminalLine::TerminalLine(int fd, Writer writer)
    : fd_(fd), writer_(writer), terminal_(::isatty(fd) == 1) {}

void TerminalLine::Show(std::string_view text) {
  if (!terminal_) return;
  write(std::string(kWipeLine) + std::string(text));
  shown_ = true;
}

void TerminalLine::Append(std::string_view text) {
  if (!terminal_) return;
  write(text);
  shown_ = true;
}

void TerminalLine::Wipe() {
  if (!terminal_ || !shown_) return;
  write(kWipeLine);
  shown_ = false;
}

void TerminalLine::write(std::string_view bytes) const {
  if (writer_ != nullptr) {
    writer_(fd_, bytes);
  } else {
    util::WriteAll(fd_, bytes);
  }
}

}  // namespace action
