// Hides secrets in trace text. Each rule is a single left-to-right scan over the input as
// given, yielding the stretches to hide in order; one more pass merges the rules' stretches
// and writes the output. So the cost stays linear however large or hostile the text is
// (reply bodies end up here), and no rule can spoil what another rule has to find.
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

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

// A stretch [begin, end) of the input that gives way to a replacement: kHidden alone, or
// for a JSON property "name":"[PRIVATE DATA HIDDEN]". begin == kNone: the rule is done.
struct Cut {
  std::size_t begin = kNone;
  std::size_t end = kNone;
  std::string_view jsonName;  // empty: kHidden alone
};

// The value of every line that starts with the header name "Authorization" in any letter
// case (HTTP/2 and many servers write header names in lower case), blanks or none and a
// colon: the rest of the line after the colon and one blank or tab, without a "\r" that
// ends the line. What stands before the value stays as the line spells it.
class AuthorizationValues {
 public:
  explicit AuthorizationValues(std::string_view in) : in_(in) {}

  Cut Next() {
    constexpr std::string_view kName = "authorization";
    while (lineStart_ <= in_.size()) {
      std::size_t start = lineStart_;
      std::size_t end = std::min(in_.find('\n', start), in_.size());
      lineStart_ = end + 1;
      std::string_view line = in_.substr(start, end - start);
      if (line.size() < kName.size() || !base::EqualFold(line.substr(0, kName.size()), kName)) {
        continue;
      }
      std::size_t i = kName.size();
      while (i < line.size() && isBlank(line[i]))
        ++i;
      if (i == line.size() || line[i] != ':') continue;
      ++i;
      if (i < line.size() && isBlank(line[i])) ++i;
      std::size_t stop = line.ends_with('\r') ? line.size() - 1 : line.size();
      return {start + i, start + stop, {}};
    }
    return {};
  }

 private:
  std::string_view in_;
  std::size_t lineStart_ = 0;
};

// After every "password=", its value up to the next "&" (or the end).
class FormPasswords {
 public:
  explicit FormPasswords(std::string_view in) : in_(in) {}

  Cut Next() {
    constexpr std::string_view kKey = "password=";
    std::size_t hit = findText(in_, kKey, search_);
    if (hit == kNone) return {};
    std::size_t begin = hit + kKey.size();
    std::size_t amp = in_.find('&', begin);
    std::size_t end = amp == kNone ? in_.size() : amp;
    search_ = amp == kNone ? in_.size() + 1 : amp;  // a "password=" inside goes with it
    return {begin, end, {}};
  }

 private:
  std::string_view in_;
  std::size_t search_ = 0;
};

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
class JsonValues {
 public:
  JsonValues(std::string_view in, std::string_view name)
      : in_(in), name_(name), key_("\"" + std::string(name) + "\"") {}

  Cut Next() {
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
        return {hit, in_.size(), name_};
      }
      return {hit, end, name_};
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

}  // namespace

// The rules' stretches go out in the order of their starts. A stretch that starts inside
// one already hidden (broken text, or one secret holding another) only widens it: the
// whole goes under the first one's replacement.
std::string Sanitize(std::string_view input) {
  AuthorizationValues authorization(input);
  FormPasswords passwords(input);
  std::array<JsonValues, 5> json = {
      JsonValues(input, "access_token"), JsonValues(input, "refresh_token"),
      JsonValues(input, "token"), JsonValues(input, "password"), JsonValues(input, "oldPassword")};

  constexpr std::size_t kRules = 2 + 5;
  std::array<Cut, kRules> next;
  auto advance = [&](std::size_t rule) {
    if (rule == 0) {
      next[rule] = authorization.Next();
    } else if (rule == 1) {
      next[rule] = passwords.Next();
    } else {
      next[rule] = json[rule - 2].Next();
    }
  };
  for (std::size_t rule = 0; rule < kRules; ++rule)
    advance(rule);

  std::string out;
  bool rewriting = false;
  std::size_t copied = 0;  // the input before this is written or hidden
  for (;;) {
    std::size_t first = 0;
    for (std::size_t rule = 1; rule < kRules; ++rule) {
      if (next[rule].begin < next[first].begin) first = rule;
    }
    const Cut cut = next[first];
    if (cut.begin == kNone) break;
    // A stretch that starts where the hidden one ends also joins it, unless it brings a
    // property name back ("token":"a""token":"b" keeps both names).
    bool joins = rewriting && (cut.begin < copied || (cut.begin == copied && cut.jsonName.empty()));
    if (!joins) {
      if (!rewriting) {
        // Replacements make the text grow a little; one reservation spares the regrowths
        // (on large texts fresh memory costs more than the scans).
        out.reserve(input.size() + input.size() / 4 + 64);
      }
      out.append(input, copied, cut.begin - copied);
      if (cut.jsonName.empty()) {
        out += kHidden;
      } else {
        out += '"';
        out += cut.jsonName;
        out += "\":\"";
        out += kHidden;
        out += '"';
      }
      copied = cut.end;
    } else if (cut.end > copied) {
      copied = cut.end;
    }
    rewriting = true;
    advance(first);
  }
  if (!rewriting) return std::string(input);
  out.append(input, copied);
  return out;
}

}  // namespace trace
