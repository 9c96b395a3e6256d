// Hides secrets in trace text. Each rule is a single left-to-right scan over the input as
// given, yielding the stretches to hide in order; one more pass merges the rules' stretches
// and writes the output. So the cost stays linear however large or hostile the text is
// (reply bodies end up here), and no rule can spoil what another rule has to find.
#include <string.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "trace/trace.h"

namespace trace {
namespace {

constexpr std::string_view kHidden = "[PRIVATE DATA HIDDEN]";
constexpr std::size_t kNone = std::string_view::npos;

// glibc's memmem is far faster than std::string_view::find on texts full of the needle's
// first character (quotes in JSON).
std::size_t findText(std::string_view in, std::string_view needle, std::size_t from = 0) {
  if (from > in.size() || in.size() - from < needle.size()) return kNone;
  const void* hit = ::memmem(in.data() + from, in.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - in.data()) : kNone;
}

// The white space that JSON (and the form feed) allows around a colon.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A stretch [begin, end) of the input that gives way to a replacement: kHidden alone, for a
// JSON property "name":"[PRIVATE DATA HIDDEN]", or nothing (user information). begin ==
// kNone: the rule is done.
struct Cut {
  enum Kind { kValue, kJson, kStrip };
  std::size_t begin = kNone;
  std::size_t end = kNone;
  Kind kind = kValue;
  std::string_view jsonName{};  // for kJson
};

// One rule: its stretches in the order of their starts.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual Cut Next() = 0;
};

// The value of every line that starts with one of the header names that carry credentials
// in any letter case (HTTP/2 and many servers write header names in lower case), blanks or
// none and a colon: the rest of the line after the colon and one blank or tab, without a
// "\r" that ends the line. What stands before the value stays as the line spells it.
class HeaderValues final : public Rule {
 public:
  explicit HeaderValues(std::string_view in) : in_(in) {}

  Cut Next() override {
    constexpr std::array<std::string_view, 3> kNames = {"authorization", "www-authenticate",
                                                        "x-auth-token"};
    while (lineStart_ <= in_.size()) {
      std::size_t start = lineStart_;
      std::size_t end = std::min(in_.find('\n', start), in_.size());
      lineStart_ = end + 1;
      std::string_view line = in_.substr(start, end - start);
      std::size_t i = 0;
      for (std::string_view name : kNames) {
        if (line.size() >= name.size() && base::EqualFold(line.substr(0, name.size()), name)) {
          i = name.size();
        }
      }
      if (i == 0) continue;
      while (i < line.size() && isBlank(line[i]))
        ++i;
      if (i == line.size() || line[i] != ':') continue;
      ++i;
      if (i < line.size() && isBlank(line[i])) ++i;
      std::size_t stop = line.ends_with('\r') ? line.size() - 1 : line.size();
      return {start + i, start + stop};
    }
    return {};
  }

 private:
  std::string_view in_;
  std::size_t lineStart_ = 0;
};

// After every "password=", its value up to the next "&" (or the end).
class FormPasswords final : public Rule {
 public:
  explicit FormPasswords(std::string_view in) : in_(in) {}

  Cut Next() override {
    constexpr std::string_view kKey = "password=";
    std::size_t hit = findText(in_, kKey, search_);
    if (hit == kNone) return {};
    std::size_t begin = hit + kKey.size();
    std::size_t amp = in_.find('&', begin);
    std::size_t end = amp == kNone ? in_.size() : amp;
    search_ = amp == kNone ? in_.size() + 1 : amp;  // a "password=" inside goes with it
    return {begin, end};
  }

 private:
  std::string_view in_;
  std::size_t search_ = 0;
};

// The names whose values are secret in JSON and in the generic text form.
constexpr std::array<std::string_view, 5> kSecretNames = {"access_token", "refresh_token", "token",
                                                          "password", "oldPassword"};

// Every "name" in quotes followed by white space, a colon, white space and a JSON string:
// from the name's opening quote to past the string's closing quote. Only string values
// count, and only where the quote stands directly before the name ("access_token" is not
// "token").
//
// The scan goes on right after the name, not after the value: in broken text the value can
// itself be the start of the next property ("token":"token":"x"), or the quote that ends it
// can open the next name ("token":"a,"token":"x"), and those values are secret too. That
// costs no more than linear time: the string that starts at one match ends at the latest
// at the closing quote of the next occurrence of the name, which no backslash can escape,
// so the strings that the scan reads never overlap. For the same reason a string that
// never ends runs to the end of the text, and the scan stops there.
class JsonValues final : public Rule {
 public:
  JsonValues(std::string_view in, std::string_view name)
      : in_(in), name_(name), key_("\"" + std::string(name) + "\"") {}

  Cut Next() override {
    while (search_ != kNone) {
      std::size_t hit = findText(in_, key_, search_);
      if (hit == kNone) break;
      search_ = hit + 1;
      std::size_t i = skipSpace(hit + key_.size());
      if (i == in_.size() || in_[i] != ':') continue;
      i = skipSpace(i + 1);
      if (i == in_.size() || in_[i] != '"') continue;
      std::size_t end = stringEnd(i);
      if (end == kNone) {
        // A body cut short (a reply over the size limit, a dump that stopped) still holds
        // the start of the secret: it goes to the end of the text.
        search_ = kNone;
        return {hit, in_.size(), Cut::kJson, name_};
      }
      return {hit, end, Cut::kJson, name_};
    }
    search_ = kNone;
    return {};
  }

 private:
  std::size_t skipSpace(std::size_t i) const {
    while (i < in_.size() && isSpace(in_[i]))
      ++i;
    return i;
  }

  // The end of the JSON string that starts at the quote at open, past its closing quote;
  // kNone when it never closes.
  std::size_t stringEnd(std::size_t open) const {
    for (std::size_t i = open + 1; i < in_.size(); ++i) {
      if (in_[i] == '\\') {
        ++i;
      } else if (in_[i] == '"') {
        return i + 1;
      }
    }
    return kNone;
  }

  std::string_view in_;
  std::string_view name_;
  std::string key_;
  std::size_t search_ = 0;
};

// The bytes that no member name of the generic text form holds here: they end the look for
// the ":" of the next member.
bool endsMemberName(char c) {
  return c == ' ' || c == '\t' || c == ':' || c == '[' || c == ']' || c == '\r' || c == '\n';
}

// The bytes that end a URL's authority in text: its own delimiters, and what no URL holds
// unescaped where it stands in a trace (the end of a JSON string, an HTML tag, a blank, a
// control character).
bool endsAuthority(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '/' || c == '?' || c == '#' || c == '"' || c == '<' ||
         c == '>';
}

// Two rules that hang on a colon, in one scan from colon to colon (memchr is the fastest
// way through a large text):
//
// Every name:value of the generic text form (map[access_token:x refresh_token:y]) whose
// name starts a member: right after "map[" or a blank. The value runs up to the "]" that
// closes the map, the end of the line, or the blank before the next member ("name:"), so a
// value of several words ("bearer x") goes whole; a "[" in it opens a stretch that runs to
// its own "]" (a list, a map, a value hidden already) and stops nothing. A value that
// starts with a blank is prose ("the token: ..."), not the form. The look for names goes
// on after the value: a name that starts a member inside it gives a value that ends where
// this one does or sooner (its stops are this one's, or the "]" that closes a stretch
// around it), which is hidden already. So every byte is read once.
//
// The user information of every URL: after "://", up to and with the last "@" of the
// authority. Another "://" can start only at an authority's last byte (a ":" before its
// "/"), so the authorities that the scan reads never overlap.
class ColonValues final : public Rule {
 public:
  explicit ColonValues(std::string_view in) : in_(in) {}

  Cut Next() override {
    if (pending_.begin != kNone) return std::exchange(pending_, Cut{});
    while (colon_ < in_.size()) {
      const void* found = ::memchr(in_.data() + colon_, ':', in_.size() - colon_);
      if (found == nullptr) break;
      const auto colon = static_cast<std::size_t>(static_cast<const char*>(found) - in_.data());
      colon_ = colon + 1;
      const Cut generic = colon >= genericFrom_ ? genericValue(colon) : Cut{};
      const Cut user = userInfo(colon);
      if (generic.begin != kNone) {
        genericFrom_ = generic.end;
        pending_ = user;  // it starts after the colon's "//", past the value's start
        return generic;
      }
      if (user.begin != kNone) return user;
    }
    colon_ = in_.size();
    return {};
  }

 private:
  Cut genericValue(std::size_t colon) const {
    const std::size_t begin = colon + 1;
    if (!namedMember(colon) || begin == in_.size() || endsValue(begin) || isBlank(in_[begin])) {
      return {};
    }
    return {begin, valueEnd(begin)};
  }

  Cut userInfo(std::size_t colon) const {
    if (in_.substr(colon + 1, 2) != "//") return {};
    const std::size_t begin = colon + 3;
    std::size_t at = kNone;
    for (std::size_t i = begin; i < in_.size() && !endsAuthority(in_[i]); ++i) {
      if (in_[i] == '@') at = i;
    }
    if (at == kNone) return {};
    return {begin, at + 1, Cut::kStrip};
  }

  // Whether one of the names stands right before the colon, itself right after "map[" or a
  // blank.
  bool namedMember(std::size_t colon) const {
    if (colon == 0 || (in_[colon - 1] != 'n' && in_[colon - 1] != 'd')) return false;  // quick
    for (std::string_view name : kSecretNames) {
      if (colon < name.size() || in_.substr(colon - name.size(), name.size()) != name) continue;
      const std::size_t start = colon - name.size();
      if ((start >= 1 && in_[start - 1] == ' ') ||
          (start >= 4 && in_.substr(start - 4, 4) == "map[")) {
        return true;
      }
    }
    return false;
  }

  std::size_t valueEnd(std::size_t i) const {
    std::size_t depth = 0;  // of the "[" stretches open
    while (i < in_.size()) {
      const char c = in_[i];
      if (c == '\r' || c == '\n') return i;
      if (depth > 0) {
        depth += c == '[' ? 1 : 0;
        depth -= c == ']' ? 1 : 0;
        ++i;
      } else if (endsValue(i)) {
        return i;
      } else if (c == '[') {
        depth = 1;
        ++i;
      } else {
        i = c == ' ' ? skipWord(i) : i + 1;
      }
    }
    return i;
  }

  // Whether a value outside any stretch stops before i: "]", a line break, or the blank
  // before "name:".
  bool endsValue(std::size_t i) const {
    const char c = in_[i];
    if (c == ']' || c == '\r' || c == '\n') return true;
    if (c != ' ') return false;
    std::size_t j = skipWord(i);
    return j > i + 1 && j < in_.size() && in_[j] == ':';
  }

  // Past the blank at i and the bytes of a member name after it.
  std::size_t skipWord(std::size_t i) const {
    std::size_t j = i + 1;
    while (j < in_.size() && !endsMemberName(in_[j]))
      ++j;
    return j;
  }

  std::string_view in_;
  std::size_t colon_ = 0;        // where the look for the next colon starts
  std::size_t genericFrom_ = 0;  // names before this stand inside a value already cut
  Cut pending_{};                // user information at the colon of a generic value
};

// Every occurrence of one exact value, overlapping ones included, in one pass of Knuth,
// Morris and Pratt's matcher over the input: linear in its size whatever the value ("aaaa"
// in a megabyte of "a" finds a match at every byte, each found in constant time).
class Occurrences final : public Rule {
 public:
  Occurrences(std::string_view in, std::string_view value)
      : in_(in), value_(value), border_(borders(value)) {}

  Cut Next() override {
    if (value_.empty()) return {};
    while (next_ < in_.size()) {
      const char c = in_[next_++];
      while (matched_ > 0 && c != value_[matched_])
        matched_ = border_[matched_ - 1];
      if (c == value_[matched_]) ++matched_;
      if (matched_ == value_.size()) {
        matched_ = border_[matched_ - 1];
        return {next_ - value_.size(), next_};
      }
    }
    return {};
  }

 private:
  // For each prefix, the length of its longest proper border (a prefix that is also its
  // suffix): the prefix function.
  static std::vector<std::size_t> borders(std::string_view value) {
    std::vector<std::size_t> border(value.size(), 0);
    for (std::size_t i = 1; i < value.size(); ++i) {
      std::size_t k = border[i - 1];
      while (k > 0 && value[i] != value[k])
        k = border[k - 1];
      if (value[i] == value[k]) ++k;
      border[i] = k;
    }
    return border;
  }

  std::string_view in_;
  std::string_view value_;
  std::vector<std::size_t> border_;
  std::size_t next_ = 0;     // the next byte of the input to feed
  std::size_t matched_ = 0;  // how much of the value the bytes so far end in
};

}  // namespace

// The rules' stretches go out in the order of their starts. A stretch that starts inside
// one already hidden (broken text, or one secret holding another) only widens it: the
// whole goes under the first one's replacement.
std::string Sanitize(std::string_view input, std::span<const std::string> secrets) {
  HeaderValues headers(input);
  FormPasswords passwords(input);
  ColonValues colonValues(input);
  std::vector<JsonValues> json;
  std::vector<Occurrences> exact;
  json.reserve(kSecretNames.size());
  exact.reserve(secrets.size());
  std::vector<Rule*> rules = {&headers, &passwords, &colonValues};
  for (std::string_view name : kSecretNames)
    rules.push_back(&json.emplace_back(input, name));
  for (const std::string& secret : secrets) {
    if (!secret.empty()) rules.push_back(&exact.emplace_back(input, secret));
  }

  std::vector<Cut> next(rules.size());
  for (std::size_t rule = 0; rule < rules.size(); ++rule)
    next[rule] = rules[rule]->Next();

  std::string out;
  bool rewriting = false;
  Cut::Kind written = Cut::kValue;  // the replacement written last
  std::size_t copied = 0;           // the input before this is written or hidden
  for (;;) {
    std::size_t first = 0;
    for (std::size_t rule = 1; rule < rules.size(); ++rule) {
      if (next[rule].begin < next[first].begin) first = rule;
    }
    const Cut cut = next[first];
    if (cut.begin == kNone) break;
    // A stretch that starts where the hidden one ends also joins it, unless it brings a
    // property name back ("token":"a""token":"b" keeps both names) or would vanish with
    // user information ("https://u@" and a secret right after it).
    bool joins =
        rewriting && (cut.begin < copied || (cut.begin == copied && cut.kind != Cut::kJson &&
                                             (cut.kind == Cut::kStrip || written != Cut::kStrip)));
    if (!joins) {
      if (!rewriting) {
        // Replacements make the text grow a little; one reservation spares the regrowths
        // (on large texts fresh memory costs more than the scans).
        out.reserve(input.size() + input.size() / 4 + 64);
      }
      out.append(input, copied, cut.begin - copied);
      if (cut.kind == Cut::kValue) {
        out += kHidden;
      } else if (cut.kind == Cut::kJson) {
        out += '"';
        out += cut.jsonName;
        out += "\":\"";
        out += kHidden;
        out += '"';
      }
      written = cut.kind;
      copied = cut.end;
    } else if (cut.end > copied) {
      copied = cut.end;
    }
    rewriting = true;
    next[first] = rules[first]->Next();
  }
  if (!rewriting) return std::string(input);
  out.append(input, copied);
  return out;
}

}  // namespace trace
