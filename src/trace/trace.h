// The trace log: diagnostic details of a run (requests and replies, the steps of an action,
// the error that made a run fail). Off unless CF_TRACE asks for it; then it goes to
// standard output or appends to a file. Every module writes to the one process-wide
// Logger(), so no caller tests whether tracing is on.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace trace {

// The logger interface. Each call is one entry; an entry that does not end in a line break
// gets one. Entries are written whole, one at a time, also from several threads.
class Printer {
 public:
  virtual ~Printer() = default;

  // False for the null logger: callers with costly arguments may skip building them.
  virtual bool enabled() const = 0;

  // Writes one entry as given (a line break is appended when missing).
  virtual void Write(std::string_view entry) = 0;

  // The values' renderings one after another.
  template <class... Args>
  void Print(const Args&... values) {
    if (!enabled()) return;
    std::string entry;
    (fmt::format_to(std::back_inserter(entry), "{}", values), ...);
    Write(entry);
  }

  // The values separated by single blanks.
  template <class... Args>
  void Println(const Args&... values) {
    if (!enabled()) return;
    std::string entry;
    bool first = true;
    ((entry += first ? "" : " ", first = false,
      fmt::format_to(std::back_inserter(entry), "{}", values)),
     ...);
    Write(entry);
  }

  // The format rendered with the values.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... values) {
    if (enabled()) Write(fmt::format(format, std::forward<Args>(values)...));
  }
};

// The process-wide logger: the null logger until the entry installs another.
Printer& Logger();

// Chooses the logger for a CF_TRACE value and installs it as Logger(): "" and "false" give
// the null logger, "true" standard output, anything else a file at that path (created with
// its missing directories; appended to). A file that cannot be opened leaves a note on
// standard output ("CF_TRACE ERROR CREATING LOG FILE <path>:\n<reason>") and traces there.
// The comparisons are exact; the caller decides about letter case.
Printer& NewLogger(std::string_view value);

// Returns input with its secret values replaced by "[PRIVATE DATA HIDDEN]". Every rule
// reads the input as given, well formed or not (no rule sees another's replacements):
//  - Authorization: on every line (a line starts at the start of input or after "\n")
//    that starts with "authorization" in any letter case, then blanks and tabs or none,
//    then ":", the value is the rest of the line after the colon and one blank or tab (if
//    one follows), without a "\r" that ends the line. The line keeps its own spelling up
//    to the value: "authorization: bearer x" gives "authorization: [PRIVATE DATA HIDDEN]".
//  - Form password: after every "password=", the value is everything up to the next "&" or
//    the end of input, lines included.
//  - JSON: after every one of "access_token", "refresh_token", "token", "password" and
//    "oldPassword" in quotes (letter case as written; a quote must stand directly before
//    the name), then white space, ":", white space (blanks, tabs, CR, LF, FF, any number)
//    and a quote that opens a string, the value is that string's content. The string ends
//    at the first quote that no backslash escapes (a backslash escapes the byte after it);
//    a string that never ends runs to the end of input (a text cut short still holds the
//    start of its secret). From the name's opening quote to the string's closing quote (or
//    the end) it all gives "name":"[PRIVATE DATA HIDDEN]".
// Values may overlap or nest, as in broken text ("token":"token":"x", a value that runs
// over an Authorization line); then the stretch they cover together goes under the
// replacement of the one that starts first.
//
// The property, for any input: no byte inside any of these values is copied to the
// output, which holds copies of the other bytes (some may go with a value: a JSON
// property's white space, what lies between overlapping values) and the replacements
// above. So a text that occurs in input only inside values and has no byte in common with
// the replacements (digits, say) does not occur in the output.
// tests/unit/sanitize_property.h checks exactly that, for tests and fuzzers.
//
// Linear in the size of input: single left-to-right scans, no recursion.
std::string Sanitize(std::string_view input);

}  // namespace trace
