// Small text routines that several modules need: ASCII letter case, trimming, the UTF-8
// sequence rule, JSON strings, decimal and port numbers, percent-encoding and Go's spelling
// of system errors. Header-only and dependent on nothing, so that every module may use it,
// trace (which util itself uses) included. None of them looks at the locale: outside data
// is bytes, not text in the user's language.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace base {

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

// The length of the well-formed UTF-8 sequence that text starts with (1 for ASCII), or 0
// when it starts with none: no overlong forms, no surrogates, nothing above U+10FFFF.
constexpr std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // up to U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether text is well-formed UTF-8 throughout.
constexpr bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Whether text starts with a C1 control (U+0080 to U+009F) in UTF-8, the bytes C2 80 to
// C2 9F, which terminals obey as they obey the C0 controls.
constexpr bool StartsWithC1Control(std::string_view text) {
  return Utf8SequenceLength(text) == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
         static_cast<unsigned char>(text[1]) <= 0x9F;
}

// The bytes in the standard Base64 alphabet with "=" padding (RFC 4648, section 4), as HTTP's
// Basic credentials and the WebSocket key carry them.
inline std::string Base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[group >> shift & 0x3f];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18 & 0x3f];
    out += kAlphabet[group >> 12 & 0x3f];
    out += left == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// Appends text as a JSON string, quotes included: '"' and '\' escaped, the controls below
// U+0020 as "\u00xx" (lower-case hex), well-formed UTF-8 as it is, and U+FFFD for each
// byte that starts no sequence (Utf8SequenceLength), as a JSON reader would read it.
inline void AppendJsonString(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++i;
    } else if (const std::size_t length = Utf8SequenceLength(text.substr(i)); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    }
  }
  out += '"';
}

namespace text_detail {

// The length of the white space character that text starts with, 0 when there is none:
// the ASCII ones in one byte, the others in their UTF-8 form.
constexpr std::size_t spaceLength(std::string_view text) {
  if (text.empty()) return 0;
  switch (text[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned int code = (at(0) & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu);
  bool threeBytes = (at(0) & 0xF0) == 0xE0 && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80;
  bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
               code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return threeBytes && space ? 3 : 0;
}

}  // namespace text_detail

// text without the white space at either end, as Go's strings.TrimSpace trims it (the host
// tool trims its settings that way): the ASCII blank, \t, \n, \v, \f and \r, and also the
// rest of Unicode's white space in UTF-8 (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The wider set is deliberate: a setting that works for the
// host must work the same here, and a no-break space pasted from a web page is a common
// guest in hand-written lists. Bytes that are not valid UTF-8 stay, as they do in Go.
constexpr std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = text_detail::spaceLength(text))
    text.remove_prefix(n);
  for (;;) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len) {
      if (text_detail::spaceLength(text.substr(text.size() - len)) == len) n = len;
    }
    if (n == 0) return text;
    text.remove_suffix(n);
  }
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

}  // namespace base
