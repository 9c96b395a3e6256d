// What trace::Sanitize promises for any input (its contract in trace/trace.h), as code that
// a unit test and a fuzz target can both run: where the secret values of an input are, and
// whether an output gives one away. Written for clarity, not speed, and apart from the
// sanitizer's own scans, so that a fault in those is not repeated here; meant for inputs of
// test and fuzzer size. Header-only, on the standard library alone.
//
// Use: plant a marker (digits only, so that no replacement text can contain or complete
// it) anywhere in any text and in the secrets of the run, if any, run Sanitize, and pass
// input, output, marker and those secrets to FindLeak.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize_property {

// [begin, end) of the input.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

namespace detail {

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

inline bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Headers with credentials: the rest of every line that starts with the header name in any
// letter case, blanks and tabs or none, a colon and one blank or tab or none; without a
// "\r" that ends the line.
inline void headerValues(std::string_view in, std::vector<Span>& out) {
  const std::string_view names[] = {"authorization", "www-authenticate", "x-auth-token"};
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t newline = in.find('\n', start);
    std::size_t end = newline == std::string_view::npos ? in.size() : newline;
    std::string_view line = in.substr(start, end - start);
    for (std::string_view name : names) {
      bool named = line.size() >= name.size();
      for (std::size_t i = 0; named && i < name.size(); ++i)
        named = lower(line[i]) == name[i];
      if (!named) continue;
      std::size_t i = name.size();
      while (i < line.size() && blank(line[i]))
        ++i;
      if (i < line.size() && line[i] == ':') {
        ++i;
        if (i < line.size() && blank(line[i])) ++i;
        std::size_t stop = line.ends_with('\r') ? line.size() - 1 : line.size();
        if (i < stop) out.push_back({start + i, start + stop});
      }
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
}

// Form passwords: after every "password=", everything up to the next "&" or the end.
inline void formPasswords(std::string_view in, std::vector<Span>& out) {
  constexpr std::string_view kKey = "password=";
  for (std::size_t hit = in.find(kKey); hit != std::string_view::npos;
       hit = in.find(kKey, hit + 1)) {
    std::size_t begin = hit + kKey.size();
    std::size_t amp = in.find('&', begin);
    out.push_back({begin, amp == std::string_view::npos ? in.size() : amp});
  }
}

// JSON: the content of every string that follows a quoted secret name, white space, a
// colon and white space. The string ends at the first quote that no backslash escapes; one
// that never ends runs to the end of the input.
inline void jsonValues(std::string_view in, std::string_view name, std::vector<Span>& out) {
  const std::string key = "\"" + std::string(name) + "\"";
  for (std::size_t hit = in.find(key); hit != std::string_view::npos; hit = in.find(key, hit + 1)) {
    std::size_t i = hit + key.size();
    while (i < in.size() && jsonSpace(in[i]))
      ++i;
    if (i >= in.size() || in[i] != ':') continue;
    ++i;
    while (i < in.size() && jsonSpace(in[i]))
      ++i;
    if (i >= in.size() || in[i] != '"') continue;
    std::size_t begin = i + 1;
    std::size_t end = in.size();
    for (std::size_t j = begin; j < in.size(); ++j) {
      if (in[j] == '\\') {
        ++j;
      } else if (in[j] == '"') {
        end = j;
        break;
      }
    }
    out.push_back({begin, end});
  }
}

// The generic text form (map[name:value ...]): after every secret name that follows
// "map[" or a blank and precedes ":", a value that does not start with a blank, tab, line
// break or "]". It ends before the first CR or LF, or, outside brackets, before the first
// "]" or a blank followed by a member name and its colon; a "[" opens brackets up to its
// matching "]".
inline void genericValues(std::string_view in, std::string_view name, std::vector<Span>& out) {
  auto memberAfter = [&](std::size_t blankAt) {
    std::size_t j = blankAt + 1;
    while (j < in.size() && std::string_view(" \t:[]\r\n").find(in[j]) == std::string_view::npos)
      ++j;
    return j > blankAt + 1 && j < in.size() && in[j] == ':';
  };
  const std::string key = std::string(name) + ":";
  for (std::size_t hit = in.find(key); hit != std::string_view::npos; hit = in.find(key, hit + 1)) {
    bool member = (hit >= 1 && in[hit - 1] == ' ') || (hit >= 4 && in.substr(hit - 4, 4) == "map[");
    std::size_t begin = hit + key.size();
    if (!member || begin >= in.size()) continue;
    if (std::string_view(" \t\r\n]").find(in[begin]) != std::string_view::npos) continue;
    std::size_t end = begin;
    for (int depth = 0; end < in.size() && in[end] != '\r' && in[end] != '\n'; ++end) {
      if (depth == 0 && (in[end] == ']' || (in[end] == ' ' && memberAfter(end)))) break;
      if (in[end] == '[') ++depth;
      if (in[end] == ']') --depth;
    }
    out.push_back({begin, end});
  }
}

// URL user information: after every "://", up to the authority's last "@", where the
// authority ends at the first "/", "?", "#", double quote, "<", ">", byte up to the blank or
// DEL.
inline void userInfo(std::string_view in, std::vector<Span>& out) {
  for (std::size_t hit = in.find("://"); hit != std::string_view::npos;
       hit = in.find("://", hit + 1)) {
    std::size_t begin = hit + 3;
    std::size_t end = begin;
    while (end < in.size() && static_cast<unsigned char>(in[end]) > 0x20 && in[end] != 0x7f &&
           std::string_view("/?#\"<>").find(in[end]) == std::string_view::npos)
      ++end;
    std::size_t at = in.substr(begin, end - begin).rfind('@');
    if (at != std::string_view::npos) out.push_back({begin, begin + at});
  }
}

// Every occurrence of each secret, overlapping ones too.
inline void exactValues(std::string_view in, const std::vector<std::string>& secrets,
                        std::vector<Span>& out) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t hit = in.find(secret); hit != std::string_view::npos;
         hit = in.find(secret, hit + 1))
      out.push_back({hit, hit + secret.size()});
  }
}

inline std::vector<std::size_t> occurrences(std::string_view text, std::string_view marker) {
  std::vector<std::size_t> at;
  for (std::size_t i = text.find(marker); i != std::string_view::npos; i = text.find(marker, i + 1))
    at.push_back(i);
  return at;
}

}  // namespace detail

// The secret values of in, each rule reading the input as given, with the exact values of
// secrets (what Sanitize is given besides in); values may overlap.
inline std::vector<Span> SecretValues(std::string_view in,
                                      const std::vector<std::string>& secrets = {}) {
  std::vector<Span> spans;
  detail::headerValues(in, spans);
  detail::formPasswords(in, spans);
  for (std::string_view name :
       {"access_token", "refresh_token", "token", "password", "oldPassword"}) {
    detail::jsonValues(in, name, spans);
    detail::genericValues(in, name, spans);
  }
  detail::userInfo(in, spans);
  detail::exactValues(in, secrets, spans);
  return spans;
}

// How out, what Sanitize made of in (and secrets), gives a secret away: a copy of marker
// that stands inside a secret value of in and still appears in out. Every copy that stands
// outside the secret values may appear in out, so out may hold no more copies than those;
// nullopt when it holds no more. The marker must be digits only.
inline std::optional<std::string> FindLeak(std::string_view in, std::string_view out,
                                           std::string_view marker,
                                           const std::vector<std::string>& secrets = {}) {
  if (marker.empty() || marker.find_first_not_of("0123456789") != std::string_view::npos) {
    return "the marker must be one or more digits, not \"" + std::string(marker) + "\"";
  }
  std::vector<Span> values = SecretValues(in, secrets);
  std::size_t inSecrets = 0;
  std::vector<std::size_t> inInput = detail::occurrences(in, marker);
  for (std::size_t at : inInput) {
    for (const Span& s : values) {
      if (at >= s.begin && at + marker.size() <= s.end) {
        ++inSecrets;
        break;
      }
    }
  }
  std::size_t allowed = inInput.size() - inSecrets;
  std::size_t inOutput = detail::occurrences(out, marker).size();
  if (inOutput <= allowed) return std::nullopt;
  return std::to_string(inOutput) + " cop" + (inOutput == 1 ? "y" : "ies") + " of " +
         std::string(marker) + " in the output, but only " + std::to_string(allowed) +
         " outside the secret values of the input";
}

}  // namespace sanitize_property
