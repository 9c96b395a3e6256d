#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

TEST(Escape, QueryAndPathForms) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"name:my app", "name%3Amy+app", "name%3Amy%20app"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"../x/y", "..%2Fx%2Fy", "..%2Fx%2Fy"},
      {"a&b=c?d#e%", "a%26b%3Dc%3Fd%23e%25", "a%26b%3Dc%3Fd%23e%25"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(base::PathEscape(c.in), c.path) << c.in;
  }
}

TEST(Numbers, DecimalDigitsOnlyAndNeverOverflowing) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"443", 443},
      {"00080", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // would wrap a 64-bit accumulator
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"8o", std::nullopt},
      {"-0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::ParsePort(c.text), c.port) << c.text;
  }
  EXPECT_EQ(base::ParseDecimal("128", 128), 128u);
  EXPECT_EQ(base::ParseDecimal("129", 128), std::nullopt);
  EXPECT_TRUE(base::AllDigits("0123"));
  EXPECT_FALSE(base::AllDigits(""));
  EXPECT_FALSE(base::AllDigits("12a"));
}

TEST(LetterCase, AsciiOnly) {
  EXPECT_EQ(base::AsciiLower("CF_Trace-\xC3\x89Z"), "cf_trace-\xC3\x89z");  // É stays as bytes
  EXPECT_TRUE(base::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(base::EqualFold("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(base::TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(base::TrimBlanks("\r\n"), "\r\n");  // blanks and tabs only
  EXPECT_EQ(base::TrimBlanks("   "), "");
}

// Go's strings.TrimSpace gives the same results for all of these.
TEST(TrimSpace, WhiteSpaceAsGoTrimsIt) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\rh.com \t\n\v\f\r", "h.com"},
      {"h.com\r", "h.com"},
      {"a \r\n b", "a \r\n b"},  // inner white space stays
      {"\xC2\x85\xC2\xA0h\xC2\xA0\xC2\x85", "h"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9h"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "h"},
      {"\xE2\x80\x8Bh\xE2\x80\x8B", "\xE2\x80\x8Bh\xE2\x80\x8B"},  // U+200B: no white space
      {"\xA0h\x85", "\xA0h\x85"},                                  // not UTF-8: stays
      {"\xC2h\xC2\xA0", "\xC2h"},
      {"\xE2\xE2\x80\x80", "\xE2"},
      {"\xE2\x80", "\xE2\x80"},  // a cut-off sequence
      {" \xC2\xA0\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(StartsWithC1Control, OnlyTheTwoByteFormsOfU0080ToU009F) {
  struct Case {
    std::string_view text;
    bool c1;
  };
  const Case cases[] = {
      {"\xc2\x80", true}, {"\xc2\x9fx", true}, {"\xc2\xa0", false},  // U+00A0 is printable
      {"\xc2", false},    {"\xc3\x80", false}, {"\xe2\x80\x80", false},
      {"\x9b", false},    {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::StartsWithC1Control(c.text), c.c1) << c.text;
}

TEST(AppendJsonString, EscapesWhatJsonNeedsAndReadsBrokenUtf8AsReplacement) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"q\"b\\s\n\x01\x1f", R"("q\"b\\s\u000a\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL needs no escape
      {"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\""},
      // Bytes that are no UTF-8 (a lone continuation, a cut sequence, an overlong form, a
      // surrogate) each read as U+FFFD.
      {"\x80x\xc3", "\"\xef\xbf\xbdx\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    std::string out = "[";
    base::AppendJsonString(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.json)) << c.text;
  }
}

// RFC 4648's test vectors, every padding, and bytes above 0x7f (the WebSocket key is
// random bytes).
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:p@ss", "dXNlcjpwQHNz"},
      {"\xff\xfe\xfd", "//79"},
      {std::string_view("\0\0", 2), "AAA="},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::Base64(c.bytes), c.encoded) << c.encoded;
  }
}

TEST(ErrnoText, SpelledAsGoSpellsSystemErrors) {
  EXPECT_EQ(base::ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
