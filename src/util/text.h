// Small text routines that several modules need: ASCII letter case, trimming, decimal and
// port numbers, percent-encoding and Go's spelling of system errors. Header-only and
// dependent on nothing, so that every module may use it, trace (which util itself uses)
// included. None of them looks at the locale: outside data is bytes, not text in the
// user's language.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The ASCII letter in lower or upper case; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// text with its ASCII letters in lower case.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = AsciiLower(c);
  return out;
}

// Whether a and b are equal when ASCII letter case is ignored.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// text without the blanks and tabs at either end.
constexpr std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The number that text writes in decimal digits only (no sign, no blanks), when it is at
// most max; nullopt for an empty text, any other byte, or a larger number. Any length of
// digits is safe: the value never overflows.
constexpr std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Whether text is one or more decimal digits and nothing else.
constexpr bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A TCP port written in decimal: 0 to 65535, leading zeros allowed.
constexpr std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto value = ParseDecimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Appends "%XX" for byte, in upper-case hex.
inline void AppendPercentEncoded(std::string& out, char byte) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  auto value = static_cast<unsigned char>(byte);
  out += '%';
  out += kHex[value >> 4];
  out += kHex[value & 0x0F];
}

namespace text_detail {

constexpr bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

inline std::string escape(std::string_view text, bool blankAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      AppendPercentEncoded(out, c);
    }
  }
  return out;
}

}  // namespace text_detail

// Escapes text for use as a query value in the form encoding: letters, digits and "-_.~"
// stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
inline std::string QueryEscape(std::string_view text) {
  return text_detail::escape(text, true);
}

// Escapes text for use as one path segment: letters, digits and "-_.~" stay, every other
// byte (a "/" included) becomes "%XX".
inline std::string PathEscape(std::string_view text) {
  return text_detail::escape(text, false);
}

// The C library's text for the error number err, spelled as Go spells system errors: with
// a lower-case first letter ("connection refused").
inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace util
