// Paths and names that users type and the plug-in puts into URLs: the lexical clean-up of
// a path, and the percent-encoding of path segments and query values.
#include <string>

#include "action/agenturl.h"
#include "base/text.h"
#include "fuzz.h"
#include "util/path.h"

namespace {

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
int value(char c) {
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Checks that encoded is the escape of raw: unreserved bytes as they are, every other byte
// as "%XX" (a blank as "+" in the query form), nothing else; so no "/", "?", "#" or a "%"
// that starts no escape can reach the URL.
void checkEscaped(std::string_view raw, std::string_view encoded, bool query) {
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encoded.size() && hex(encoded[i + 1]) && hex(encoded[i + 2]),
                 "a % that starts no escape: " + std::string(encoded));
      decoded += static_cast<char>(value(encoded[i + 1]) * 16 + value(encoded[i + 2]));
      i += 2;
    } else if (query && c == '+') {
      decoded += ' ';
    } else {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~',
                 "a raw reserved byte: " + std::string(encoded));
      decoded += c;
    }
  }
  FUZZ_CHECK(decoded == raw, "the escape does not decode to what was typed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const std::string clean = util::NormalizePath(text);
  FUZZ_CHECK(!clean.empty(), "an empty clean path");
  FUZZ_CHECK(util::NormalizePath(clean) == clean, "cleaning is not stable: " + clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos, "a double slash: " + clean);
  FUZZ_CHECK(clean == "/" || clean.back() != '/', "a trailing slash: " + clean);
  FUZZ_CHECK((clean.front() == '/') == (!text.empty() && text.front() == '/'),
             "cleaning changed whether the path is absolute: " + clean);
  // ".." survives only at the start of a relative path, "." only as the whole path.
  bool leading = clean.front() != '/';
  for (auto part : fuzz::Split(clean, '/', clean.size() + 1)) {
    if (part.empty()) continue;
    FUZZ_CHECK(part != "." || clean == ".", "a dot element: " + clean);
    FUZZ_CHECK(part != ".." || leading, "a .. after a name: " + clean);
    leading = leading && part == "..";
  }

  checkEscaped(text, base::PathEscape(text), false);
  checkEscaped(text, base::QueryEscape(text), true);

  const std::string prefix = "https://r/VKOAGENT/v1/files";
  const std::string url = action::AgentUrl("r", "v1").Path("/files").Segments(text).str();
  FUZZ_CHECK(url.starts_with(prefix + "/"), url);
  auto typed = fuzz::Split(text, '/', text.size() + 1);
  auto sent = fuzz::Split(std::string_view(url).substr(prefix.size() + 1), '/', url.size());
  FUZZ_CHECK(typed.size() == sent.size(), "segments were added or lost: " + url);
  for (size_t i = 0; i < typed.size() && i < sent.size(); ++i)
    checkEscaped(typed[i], sent[i], false);
  return 0;
}
