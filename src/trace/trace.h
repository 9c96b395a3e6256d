// The trace log: diagnostic details of a run (requests and replies, the steps of an action,
// the error that made a run fail). Off unless CF_TRACE asks for it; then it goes to
// standard output or appends to a file. Every module writes to the one process-wide
// Logger(), so no caller tests whether tracing is on.
//
// Entries quote what peers sent (reply bodies, error texts, routes), and a peer may repeat
// a secret or send a line break. So every entry, whoever writes it, passes Sanitize with
// the secret values that the run holds (AddSecret) on its way out: no caller can forget it.
// And in the entries that Print, Println and Printf make, the values show their control
// characters as escapes (ShowControls): the entry's lines are the format's, which is the
// caller's own text, and a value cannot add one. Two wrappers say otherwise for one value:
// Verbatim (text of our own, a heading in colour) and Lines (a dump with lines of its own,
// such as a request: request line, headers, body). The last value may end with line breaks
// of its own ("\n", "\r\n") where nothing but line breaks follows it: they add no line
// that a value could fill.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace trace {

// A value of an entry that is text of our own: written as it is, line breaks and colour
// sequences included.
struct Verbatim {
  std::string_view text;
};

// A value of an entry with lines of its own (a request or reply dump): its "\n" and "\r\n"
// stay; its other control characters are shown as escapes.
struct Lines {
  std::string_view text;
};

}  // namespace trace

// Both wrappers read as their text where fmt meets them (and in the check of a format).
template <>
struct fmt::formatter<trace::Verbatim> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const trace::Verbatim& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.text, ctx);
  }
};
template <>
struct fmt::formatter<trace::Lines> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const trace::Lines& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.text, ctx);
  }
};

namespace trace {

// text with its control characters shown as escapes: "\n" and "\r" as a backslash and "n"
// or "r", the other C0 controls and DEL as "\xNN", the C1 controls (U+0080 to U+009F in
// UTF-8) as "\u00NN"; tabs and every other byte stay. keepLines: "\n" and "\r\n" stay too.
std::string ShowControls(std::string_view text, bool keepLines = false);

namespace detail {

// Whether format has one plain "{}" field per value and no other replacement field ("{{"
// and "}}" are braces).
constexpr bool PlainFields(std::string_view format, std::size_t values) {
  std::size_t fields = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{') {
      if (i + 1 < format.size() && format[i + 1] == '{') {
        ++i;
      } else if (i + 1 < format.size() && format[i + 1] == '}') {
        ++fields;
        ++i;
      } else {
        return false;
      }
    } else if (format[i] == '}') {
      if (i + 1 >= format.size() || format[i + 1] != '}') return false;
      ++i;
    }
  }
  return fields == values;
}

// Appends the literal text of format up to its next "{}" ("{{" and "}}" as one brace) and
// takes both off format; at the end, the rest.
void AppendLiteral(std::string& entry, std::string_view& format);

// Whether text is line breaks alone (or nothing).
constexpr bool OnlyLineBreaks(std::string_view text) {
  for (char c : text) {
    if (c != '\n' && c != '\r') return false;
  }
  return true;
}

// Appends a value: text with its control characters shown as escapes, but the line breaks
// that it ends with as they are when endsEntry (nothing but line breaks follows it).
void AppendShown(std::string& entry, std::string_view text, bool endsEntry);
inline void AppendValue(std::string& entry, const Verbatim& value, bool) {
  entry += value.text;
}
inline void AppendValue(std::string& entry, const Lines& value, bool) {
  entry += ShowControls(value.text, true);
}
template <class T>
void AppendValue(std::string& entry, const T& value, bool endsEntry) {
  AppendShown(entry, fmt::format("{}", value), endsEntry);
}

}  // namespace detail

// The format of Printf: fmt's syntax, checked when compiled against the values, with a
// plain "{}" for each value in turn and no other field.
template <class... Args>
class BasicFormat {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(const S& text) : text_(text) {  // NOLINT: implicit, as fmt's
    (void)fmt::format_string<Args...>(text);
    if (!detail::PlainFields(text_, sizeof...(Args))) {
      throw "a trace format holds a plain {} for each value and no other field";
    }
  }
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};
template <class... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

// The logger interface. Each call is one entry, written whole, one at a time, also from
// several threads: sanitized (Sanitize with the values given to AddSecret), and with a line
// break appended when it does not end in one.
class Printer {
 public:
  virtual ~Printer() = default;

  // False for the null logger: callers with costly arguments may skip building them.
  virtual bool enabled() const = 0;

  // Writes one entry of the caller's own making: as given, but sanitized.
  void Write(std::string_view entry);

  // The values one after another.
  template <class... Args>
  void Print(const Args&... values) {
    if (!enabled()) return;
    std::string entry;
    std::size_t n = 0;
    (detail::AppendValue(entry, values, ++n == sizeof...(Args)), ...);
    Write(entry);
  }

  // The values separated by single blanks.
  template <class... Args>
  void Println(const Args&... values) {
    if (!enabled()) return;
    std::string entry;
    std::size_t n = 0;
    ((entry += n == 0 ? "" : " ", detail::AppendValue(entry, values, ++n == sizeof...(Args))), ...);
    Write(entry);
  }

  // The format with its fields replaced by the values.
  template <class... Args>
  void Printf(Format<Args...> format, const Args&... values) {
    if (!enabled()) return;
    std::string entry;
    std::string_view rest = format.get();
    std::size_t n = 0;
    ((detail::AppendLiteral(entry, rest),
      detail::AppendValue(entry, values, ++n == sizeof...(Args) && detail::OnlyLineBreaks(rest))),
     ...);
    detail::AppendLiteral(entry, rest);
    Write(entry);
  }

 protected:
  // Writes one finished entry, which ends in a line break.
  virtual void Emit(std::string_view entry) = 0;
};

// Registers a secret value that the run holds (a token as cf keeps it, "bearer X"; a refresh
// token): from then on every entry hides each of its occurrences. A value of the form
// "<scheme> <credentials>" hides its credentials alone too ("X"), and a value with control
// characters its escaped form (ShowControls) too, since that is how a value shows it. Forms
// shorter than 8 bytes are left out (no credential is that short, and hiding every "t"
// would leave little of the trace); each form counts once.
void AddSecret(std::string_view value);

// The process-wide logger: the null logger until the run's scope (resource/runscope.h) or
// the entry installs another.
Printer& Logger();

// Makes Logger() answer logger (not owned; it must outlive its use); nullptr goes back to
// the null logger. Returns the logger it replaces: one that NewLogger made stays alive
// until the next NewLogger. Not to be called while another thread traces.
Printer* SetLogger(Printer* logger);

// A logger that writes each entry whole to out and flushes it: what CF_TRACE=true installs,
// on standard output. Tests give one to the run's scope to read the trace.
std::unique_ptr<Printer> NewStreamLogger(std::ostream& out);

// Chooses the logger for a CF_TRACE value and installs it as Logger(): "" and "false" give
// the null logger, "true" standard output, anything else a file at that path (created with
// its missing directories; appended to). A file that cannot be opened leaves a note on
// standard output ("CF_TRACE ERROR CREATING LOG FILE <path>:\n<reason>") and traces there.
// The comparisons are exact; the caller decides about letter case.
Printer& NewLogger(std::string_view value);

// Returns input with its secret values replaced by "[PRIVATE DATA HIDDEN]" (a URL's user
// information by nothing). Every rule reads the input as given, well formed or not (no rule
// sees another's replacements):
//  - Headers: on every line (a line starts at the start of input or after "\n") that starts
//    with "authorization", "www-authenticate" or "x-auth-token" in any letter case, then
//    blanks and tabs or none, then ":", the value is the rest of the line after the colon
//    and one blank or tab (if one follows), without a "\r" that ends the line. The line
//    keeps its own spelling up to the value: "authorization: bearer x" gives
//    "authorization: [PRIVATE DATA HIDDEN]".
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
//  - Generic text (util::GenericText, Go's "%v" of a map: map[access_token:x token:y]):
//    after every one of the same five names (letter case as written) that stands directly
//    after "map[" or a blank and directly before ":", the value starts right after the
//    colon, unless a blank, tab, CR, LF or "]" stands there (then there is none). It ends
//    before the first CR or LF, or outside brackets before the first "]" or blank that
//    starts another member (a blank, then one or more bytes other than blank, tab, ":",
//    "[", "]", CR and LF, then ":"), or at the end of input; a "[" in the value opens
//    brackets up to its matching "]" (a list, a map, a replacement). "map[token:bearer x
//    scope:y]" gives "map[token:[PRIVATE DATA HIDDEN] scope:y]".
//  - URL user information: after every "://", the authority runs up to the first "/", "?",
//    "#", double quote, "<", ">", blank or other control character (or the end of input);
//    when it holds an "@", the value is everything before the last "@", which goes with
//    it: "https://user:pass@host/" gives "https://host/".
//  - Secrets: every occurrence of each of secrets (empty ones are left out), overlapping
//    ones included.
// Values may overlap or nest, as in broken text ("token":"token":"x", a value that runs
// over an Authorization line); then the stretch they cover together goes under the
// replacement of the one that starts first. A value that starts right where another ends
// joins it, unless it brings a JSON property name back or follows user information.
//
// The property, for any input: no byte inside any of these values is copied to the
// output, which holds copies of the other bytes (some may go with a value: a JSON
// property's white space, the "@" after user information, what lies between overlapping
// values) and the replacements above. So a text that occurs in input only inside values
// and has no byte in common with the replacements (digits, say) does not occur in the
// output: where user information goes, "://" or a replacement stands before the gap.
// tests/unit/sanitize_property.h checks exactly that, for tests and fuzzers.
//
// Linear in the size of input: single left-to-right scans, no recursion (for a secret that
// overlaps itself, such as "aaaa", in proportion to how much it does).
std::string Sanitize(std::string_view input, std::span<const std::string> secrets = {});

}  // namespace trace
