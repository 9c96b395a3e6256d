#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "terminal/console.h"

namespace {

std::string filtered(std::string_view text) {
  terminal::ControlFilter filter;
  std::string out;
  filter.Feed(text, out);
  filter.Finish(out);
  return out;
}

// What a terminal is shown: our own colours and line breaks as they are, everything that
// could drive the terminal as escapes, whichever way the text is cut into pieces.
TEST(ControlFilter, ShowsOnlyWhatCannotDriveTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\n\tand a tab", "plain text\n\tand a tab"},
      {"\x1b[1;36mmyapp\x1b[0m", "\x1b[1;36mmyapp\x1b[0m"},  // colour passes
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},            // window title
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                  // clear screen, cursor home
      {"\x1b[1;36", "\\x1b[1;36"},                           // cut short at the end
      {"\x1b[" + std::string(40, '1') + "m", "\\x1b[" + std::string(40, '1') + "m"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n"},
      {"hidden\roverwritten", "hidden\\roverwritten"},
      {"end\r", "end\\r"},
      {"\x7f\x01\x1b", "\\x7f\\x01\\x1b"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // UTF-8 as it is
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},                     // C1 CSI
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // no C1, lone lead byte
      {"\xff\x80", "\xff\x80"},          // no UTF-8: shown as such
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtered(c.in), c.out) << c.in;
    terminal::ControlFilter filter;
    std::string out;
    for (char ch : c.in)
      filter.Feed(std::string_view(&ch, 1), out);
    filter.Finish(out);
    EXPECT_EQ(out, c.out) << "fed a byte at a time: " << c.in;
  }
}

// On a terminal, standard output goes through the filter, line by line; the same bytes
// into a pipe are left alone.
TEST(GuardConsole, FiltersATerminalAndLeavesAPipeAlone) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    int reader = -1, writer = -1;
    if (terminal) {
      termios raw{};
      cfmakeraw(&raw);
      ASSERT_EQ(::openpty(&reader, &writer, nullptr, &raw, nullptr), 0);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      reader = fds[0];
      writer = fds[1];
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(writer, STDOUT_FILENO);
      terminal::GuardConsole();
      std::cout << "title \x1b]0;x\x07 line\n" << std::flush;
      ::_exit(0);
    }
    ::close(writer);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, terminal ? "title \\x1b]0;x\\x07 line\n" : "title \x1b]0;x\x07 line\n");
  }
}

}  // namespace
