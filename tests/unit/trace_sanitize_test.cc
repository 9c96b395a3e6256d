#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sanitize_property.h"
#include "trace/trace.h"

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SanitizeTest : public testing::TestWithParam<Case> {};

TEST_P(SanitizeTest, HidesSecretsOnly) {
  EXPECT_EQ(trace::Sanitize(GetParam().in), GetParam().want);
}

const std::string H = "[PRIVATE DATA HIDDEN]";

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTest,
    testing::Values(
        Case{"AuthorizationLine", "Authorization: bearer abc.def\nHost: api.example.com\n",
             "Authorization: " + H + "\nHost: api.example.com\n"},
        Case{"AuthorizationAtEveryLineStart",
             "GET / HTTP/1.1\r\nAuthorization: bearer x\r\nAccept: */*\r\n",
             "GET / HTTP/1.1\r\nAuthorization: " + H + "\r\nAccept: */*\r\n"},
        Case{"AuthorizationNotAtLineStart", "X-Authorization: bearer x",
             "X-Authorization: bearer x"},
        Case{"FormPasswordInMiddle", "username=u&password=s3cr3t&grant_type=password",
             "username=u&password=" + H + "&grant_type=password"},
        Case{"FormPasswordLastSpansLines", "username=u&password=a\nb", "username=u&password=" + H},
        Case{"FormPasswordEmpty", "password=&x=1", "password=" + H + "&x=1"},
        Case{"JsonAccessTokenBlankDropped", R"({"access_token": "eyJ", "expires_in": 599})",
             R"({"access_token":")" + H + R"(", "expires_in": 599})"},
        Case{"JsonEscapedQuoteInValue", R"({"token":"a\"b","x":"y"})",
             R"({"token":")" + H + R"(","x":"y"})"},
        Case{"JsonTokenStepLeavesLongerNamesToTheirOwnStep",
             R"({"refresh_token":"r","token":"t","oldPassword":"o","password":"p"})",
             R"({"refresh_token":")" + H + R"(","token":")" + H + R"(","oldPassword":")" + H +
                 R"(","password":")" + H + R"("})"},
        Case{"JsonNonStringValuesUntouched", R"({"token":null,"password":12,"access_token":{}})",
             R"({"token":null,"password":12,"access_token":{}})"},
        Case{"JsonValueCutShortHiddenToTheEnd", R"({"token":"abc)", R"({"token":")" + H + R"(")"},
        Case{"JsonValueCutShortAfterAnEscape", R"({"a":1,"password": "x")",
             R"({"a":1,"password":")" + H + R"(")"},
        // Header names are case-insensitive; the line keeps its own spelling.
        Case{"AuthorizationLowerCase", "authorization: bearer SECRET", "authorization: " + H},
        Case{"AuthorizationAnyCaseAnyBlanks",
             "GET / HTTP/2\r\nAUTHORIZATION:bearer x\r\naUthorization :\tbasic y\r\n",
             "GET / HTTP/2\r\nAUTHORIZATION:" + H + "\r\naUthorization :\t" + H + "\r\n"},
        Case{"AuthorizationNameMustMeetTheColon", "Authorization-Info: x\nauthorizations: y",
             "Authorization-Info: x\nauthorizations: y"},
        // White space may stand on either side of the colon, as pretty-printers put it.
        Case{"JsonBlankBeforeColon", R"({"access_token" : "SECRET"})",
             R"({"access_token":")" + H + R"("})"},
        Case{"JsonPrettyPrinted",
             "{\n  \"access_token\" : \"a\",\n\t\"token\"\t:\r\n\"b\",\n  \"scope\" : \"x\"\n}",
             "{\n  \"access_token\":\"" + H + "\",\n\t\"token\":\"" + H +
                 "\",\n  \"scope\" : \"x\"\n}"},
        // Broken text: a value that follows a secret name and a colon is hidden whatever
        // stands before it, and overlapping secrets go under one replacement.
        Case{"JsonValueIsTheSameName", R"("access_token":"access_token":"SECRET")",
             R"("access_token":")" + H + R"(")"},
        Case{"JsonValueIsAnotherName", R"({"password":"oldPassword":"SECRET","x":1})",
             R"({"password":")" + H + R"(","x":1})"},
        Case{"JsonValueClosedByTheNextName", R"({"access_token":"abc,"token":"SECRET"})",
             R"({"access_token":")" + H + R"("})"},
        Case{"JsonNameAfterEscapedQuote", R"({"token":"a\"token":"SECRET"})",
             R"({"token":")" + H + R"("})"},
        Case{"JsonValueRunsOverAnAuthorizationLine", "{\"token\":\"a\nAuthorization: b\"}",
             "{\"token\":\"" + H + "\""},
        Case{"JsonValueHoldsAFormPassword", R"({"token":"a password=b"}&x)",
             R"({"token":")" + H + R"("&x)"},
        Case{"NothingSecret", "GET /v2/apps HTTP/1.1\nHost: h\n\n{\"name\":\"app\"}",
             "GET /v2/apps HTTP/1.1\nHost: h\n\n{\"name\":\"app\"}"},
        Case{"Empty", "", ""}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// ---- The promise for any input: no secret value comes out ------------------------------

constexpr std::string_view kMarker = "4815162342";

// shape with the marker at every "@".
std::string Plant(std::string_view shape) {
  std::string text;
  for (char c : shape) {
    if (c == '@') {
      text += kMarker;
    } else {
      text += c;
    }
  }
  return text;
}

// Every copy of the marker stands in a secret value, so the unchanged text must give it away
// (the check can fail), and Sanitize must not.
TEST(SanitizeProperty, HidesSecretsInBrokenText) {
  const std::string_view shapes[] = {
      // White space around the colon.
      "{\"access_token\" : \"@\"}",
      "{\r\n  \"refresh_token\"\r\n  :\r\n  \"@\"\r\n}",
      "\"password\"\t:\t\"@\"",
      // The header name in any case.
      "authorization: bearer @\r\nHost: h\r\n",
      "x: y\nAuThOrIzAtIoN :basic @",
      // A value that is itself a secret name, once or many times.
      "\"access_token\":\"access_token\":\"@\"",
      "\"token\" : \"access_token\"\n:\"refresh_token\":\"@\"",
      "\"oldPassword\":\"password\":\"token\":\"@\",\"x\":\"@\"",
      // A value that never closed, so the next name's quote closes it.
      "{\"token\":\"abc,\"access_token\":\"@\"}",
      "{\"access_token\":\"@,\"password\":\"@\"}",
      // Escaped quotes and backslashes.
      "{\"token\":\"a\\\"token\":\"@\"}",
      "{\"token\":\"\\\\\",\"token\":\"@\\\"@\"}",
      // A value that another rule would cut short.
      "{\"token\":\"@\nAuthorization: b\"}",
      "{\"token\":\"@ password=b\"}&c=d",
      "{\"token\":\"@&password=b\"}",
      "password=@&password=@\n\"password\":\"@\"",
  };
  for (std::string_view shape : shapes) {
    std::string in = Plant(shape);
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_TRUE(sanitize_property::FindLeak(in, in, kMarker).has_value());
    std::optional<std::string> leak = sanitize_property::FindLeak(in, trace::Sanitize(in), kMarker);
    EXPECT_FALSE(leak.has_value()) << *leak << "\n" << trace::Sanitize(in);
  }
}

// Every text of up to four pieces, the marker among them or not: the shapes that one tends
// not to think of.
TEST(SanitizeProperty, HidesSecretsInEveryShortMixOfPieces) {
  const std::string_view pieces[] = {
      "\"token\"", "\"access_token\"", ":",         " ", "\"", "\\", "\n", "\r",
      "@",         "Authorization:",   "password=", "&"};
  constexpr std::size_t kCount = std::size(pieces);
  int checked = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i)
      combinations *= kCount;
    for (std::size_t n = 0; n < combinations; ++n) {
      std::string shape;
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kCount)
        shape += pieces[rest % kCount];
      std::string in = Plant(shape);
      std::string out = trace::Sanitize(in);
      std::optional<std::string> leak = sanitize_property::FindLeak(in, out, kMarker);
      if (leak) ADD_FAILURE() << testing::PrintToString(in) << " -> " << out << ": " << *leak;
      checked += sanitize_property::FindLeak(in, in, kMarker).has_value();
    }
  }
  EXPECT_GT(checked, 100);  // many of the texts hold a secret marker
}

// Large hostile inputs must neither recurse nor go quadratic; a stack overflow or a
// time-out would fail this test.
TEST(SanitizeLargeInput, HandlesMegabytesOfPathologicalText) {
  std::string manyKeys;
  for (int i = 0; i < 200000; ++i)
    manyKeys += "\"token\": \\\"";
  std::string longValue = "{\"token\":\"" + std::string(8 << 20, 'x') + "\"}";
  std::string unterminated = "Authorization: " + std::string(8 << 20, 'y');
  // Each value is the next name: the scan goes on after every name, not after its value.
  std::string chain;
  for (int i = 0; i < 200000; ++i)
    chain += "\"token\":";
  // Compared as booleans: a mismatch would print megabytes.
  EXPECT_TRUE(trace::Sanitize(manyKeys) == manyKeys);
  EXPECT_TRUE(trace::Sanitize(chain) == "\"token\":\"" + H + "\":");
  EXPECT_TRUE(trace::Sanitize(longValue) == "{\"token\":\"" + H + "\"}");
  EXPECT_TRUE(trace::Sanitize(unterminated) == "Authorization: " + H);
}

}  // namespace
