// Hides secrets in trace text. Each rule is a single left-to-right scan, so the cost stays
// linear however large or hostile the text is (reply bodies end up here).
#include <string.h>

#include <array>
#include <string>
#include <string_view>

#include "trace/trace.h"

namespace trace {
namespace {

constexpr std::string_view kHidden = "[PRIVATE DATA HIDDEN]";

// Prepares `out` for the rewrite of `in`: replacements make the text grow a little, and a
// buffer that has to grow by doubling touches fresh memory several times over.
// glibc's memmem is far faster than std::string_view::find on texts full of the needle's
// first character (quotes in JSON).
std::size_t findText(std::string_view in, std::string_view needle, std::size_t from = 0) {
  if (from > in.size()) return std::string_view::npos;
  const void* hit = ::memmem(in.data() + from, in.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - in.data())
             : std::string_view::npos;
}

void startRewrite(std::string_view in, std::string& out) {
  out.clear();
  std::size_t want = in.size() + in.size() / 4 + 64;
  if (out.capacity() < want) out.reserve(want);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Every line that starts with "Authorization: " keeps that and loses the rest of the line.
// The line ending (also a "\r\n") stays in place.
bool hideAuthorizationLines(std::string_view in, std::string& out) {
  constexpr std::string_view kHeader = "Authorization: ";
  if (!in.starts_with(kHeader) && findText(in, "\nAuthorization: ") == std::string_view::npos) {
    return false;
  }
  startRewrite(in, out);
  std::size_t lineStart = 0;
  while (lineStart <= in.size()) {
    std::size_t newline = in.find('\n', lineStart);
    std::size_t lineEnd = newline == std::string_view::npos ? in.size() : newline;
    std::string_view line = in.substr(lineStart, lineEnd - lineStart);
    if (line.starts_with(kHeader)) {
      out += kHeader;
      out += kHidden;
      if (line.ends_with('\r')) out += '\r';
    } else {
      out += line;
    }
    if (newline == std::string_view::npos) break;
    out += '\n';
    lineStart = newline + 1;
  }
  return true;
}

// Every "password=" keeps that and loses its value up to the next "&" (or the end).
bool hideFormPasswords(std::string_view in, std::string& out) {
  constexpr std::string_view kKey = "password=";
  std::size_t hit = findText(in, kKey);
  if (hit == std::string_view::npos) return false;
  startRewrite(in, out);
  std::size_t pos = 0;
  while (hit != std::string_view::npos) {
    std::size_t valueStart = hit + kKey.size();
    std::size_t amp = in.find('&', valueStart);
    out += in.substr(pos, valueStart - pos);
    out += kHidden;
    if (amp == std::string_view::npos) return true;
    pos = amp;
    hit = findText(in, kKey, pos);
  }
  out += in.substr(pos);
  return true;
}

// The end of the JSON string that starts at the quote at `open`, past its closing quote;
// npos when it never closes.
std::size_t jsonStringEnd(std::string_view in, std::size_t open) {
  for (std::size_t i = open + 1; i < in.size(); ++i) {
    if (in[i] == '\\') {
      ++i;
    } else if (in[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// "name": "value" becomes "name":"[PRIVATE DATA HIDDEN]". Only string values count, and
// only where the quote stands directly before the name ("access_token" is not "token").
bool hideJsonProperty(std::string_view in, std::string_view name, std::string& out) {
  const std::string key = "\"" + std::string(name) + "\":";
  bool found = false;
  std::size_t pos = 0;     // start of what is not yet copied
  std::size_t search = 0;  // where the next occurrence may start
  for (;;) {
    std::size_t hit = findText(in, key, search);
    if (hit == std::string_view::npos) break;
    std::size_t value = hit + key.size();
    while (value < in.size() && isSpace(in[value]))
      ++value;
    std::size_t end =
        value < in.size() && in[value] == '"' ? jsonStringEnd(in, value) : std::string_view::npos;
    if (end == std::string_view::npos) {
      search = hit + 1;
      continue;
    }
    if (!found) startRewrite(in, out);
    found = true;
    out += in.substr(pos, hit - pos);
    out += key;
    out += '"';
    out += kHidden;
    out += '"';
    pos = search = end;
  }
  if (!found) return false;
  out += in.substr(pos);
  return true;
}

}  // namespace

// The rules run one after another, each on the text the one before produced. A rule that
// finds nothing copies nothing, and the two buffers are reused from rule to rule: on large
// texts fresh memory (page faults) costs more than the scans themselves.
std::string Sanitize(std::string_view input) {
  static constexpr std::array<std::string_view, 5> kJsonSecrets = {
      "access_token", "refresh_token", "token", "password", "oldPassword"};
  std::string buffers[2];
  int last = -1;  // the buffer holding the current text; -1: still the input
  auto current = [&]() -> std::string_view {
    return last < 0 ? input : std::string_view(buffers[last]);
  };
  auto apply = [&](bool changed) {
    if (changed) last = last == 0 ? 1 : 0;
  };
  auto next = [&]() -> std::string& { return buffers[last == 0 ? 1 : 0]; };

  apply(hideAuthorizationLines(current(), next()));
  apply(hideFormPasswords(current(), next()));
  for (std::string_view name : kJsonSecrets)
    apply(hideJsonProperty(current(), name, next()));
  return last < 0 ? std::string(input) : std::move(buffers[last]);
}

}  // namespace trace
