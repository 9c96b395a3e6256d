/*
 * Percent-encodes text byte by byte for URLs; both public functions share one loop and differ only
 * in the blank: "+" in a query, "%20" in a path.
 */
#include "util/escape.h"

namespace util {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view text, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that c >> 4 stays within kHex: a negative char would index before it. Byte 0xC3
    // gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  return escape(text, true);
}
// A "/" is escaped too ("a/b" gives "a%2Fb"), so pass single segments, not a whole path.
std::string PathEscape(std::string_view text) {
  return escape(text, false);
}

}  // namespace util
