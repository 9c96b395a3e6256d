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

// Returns input with secrets replaced by "[PRIVATE DATA HIDDEN]": the rest of every
// "Authorization: " line, every "password=" value up to the next "&", and the string
// values of the JSON properties access_token, refresh_token, token, password and
// oldPassword. Linear in the size of input.
std::string Sanitize(std::string_view input);

}  // namespace trace
