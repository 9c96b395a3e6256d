#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
        Case{"Empty", "", ""},
        // Reply headers that carry credentials, as Authorization does.
        Case{"ChallengeAndTokenHeaders",
             "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Bearer realm=\"cc\", "
             "token=\"T-2\"\r\nx-auth-token:XT\r\nX-Auth-Token-Expiry: 60\r\n",
             "HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: " + H + "\r\nx-auth-token:" + H +
                 "\r\nX-Auth-Token-Expiry: 60\r\n"},
        // The generic text form: util::GenericText of a reply's JSON.
        Case{"GenericMembers", "map[access_token:AT-1 expires_in:599 refresh_token:RT-1]",
             "map[access_token:" + H + " expires_in:599 refresh_token:" + H + "]"},
        Case{"GenericValueOfSeveralWords", "error: map[token:bearer a b scope:read]",
             "error: map[token:" + H + " scope:read]"},
        Case{"GenericValueEndsAtTheMapOrTheLine", "map[a:map[password:p] token:t\nnext line]",
             "map[a:map[password:" + H + "] token:" + H + "\nnext line]"},
        Case{"GenericValueRunsOverAColonInAWord", "map[token:a:b c d:e]",
             "map[token:" + H + " d:e]"},
        Case{"GenericNameMustStartAMember", "map[xtoken:a my_password:b]",
             "map[xtoken:a my_password:b]"},
        Case{"GenericProseAndEmptyValuesStay",
             "Cannot read the refreshed token: no such key; map[token:] map[password: x]",
             "Cannot read the refreshed token: no such key; map[token:] map[password: x]"},
        Case{"GenericValueCutShort", "map[oldPassword:abc", "map[oldPassword:" + H},
        Case{"GenericBracketsInAValue",
             "map[token:[a b:c] x:map[password:[x [y]] z] d:e] token:[PRIVATE DATA HIDDEN]",
             "map[token:" + H + " x:map[password:" + H + "] d:e] token:" + H},
        // User information leaves a URL whole but for it.
        Case{"UrlUserInfo",
             "Get http://user:pass@api.example.com/v2/apps and https://x@h:8443?q=a@b",
             "Get http://api.example.com/v2/apps and https://h:8443?q=a@b"},
        Case{"UrlUserInfoUpToTheLastAt", "https://a@b:c@host/", "https://host/"},
        Case{"UrlWithoutUserInfo", "https://host/p@x \"https://h\",\"mail\":\"a@b\"",
             "https://host/p@x \"https://h\",\"mail\":\"a@b\""},
        Case{"UrlUserInfoInAJsonString", R"({"url":"https://u:p@h"})", R"({"url":"https://h"})"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// The exact values the run holds, wherever they stand, beside the rules.
TEST(SanitizeSecrets, HidesEveryOccurrenceOfEachValue) {
  struct Row {
    const char* name;
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Row rows[] = {
      {"in any text",
       "refused: bearer T0K and T0K.",
       {"bearer T0K", "T0K"},
       "refused: " + H + " and " + H + "."},
      {"overlapping itself", "xaaaay", {"aaa"}, "x" + H + "y"},
      {"inside a rule's value",
       "Authorization: bearer T0K\nT0K",
       {"T0K"},
       "Authorization: " + H + "\n" + H},
      {"right after user information", "https://u@T0K/", {"T0K"}, "https://" + H + "/"},
      {"empty ones are left out", "abc", {""}, "abc"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trace::Sanitize(row.in, row.secrets), row.want) << row.name;
  }
}

// ---- The promise for any input: no secret value comes out ------------------------------

constexpr std::string_view kMarker = "4815162342";

// shape with the marker at every "@", and an "@" at every "~".
std::string Plant(std::string_view shape) {
  std::string text;
  for (char c : shape) {
    if (c == '@') {
      text += kMarker;
    } else {
      text += c == '~' ? '@' : c;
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
      // The other headers, the generic form and user information, alone and together.
      "WWW-Authenticate: Bearer token=\"@\"\r\nX-AUTH-TOKEN:\t@",
      "map[token:map[password:@] access_token:a @ b:@ refresh_token:@",
      "map[token:token:@ x:y] map[oldPassword:\"@\n",
      "https://@:@~h/ http://a~b://@~~c",
      "{\"token\":\"https://u:@~h\"} map[url:https://@~h token:@",
      // The run's own secret, in any of them and overlapping itself.
      "Authorization: S3CRET@ map[token:S3CRET@] https://S3CRET@~h S3CRET@S3CRET@",
  };
  const std::vector<std::string> secrets = {"S3CRET" + std::string(kMarker)};
  for (std::string_view shape : shapes) {
    std::string in = Plant(shape);
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_TRUE(sanitize_property::FindLeak(in, in, kMarker, secrets).has_value());
    const std::string out = trace::Sanitize(in, secrets);
    std::optional<std::string> leak = sanitize_property::FindLeak(in, out, kMarker, secrets);
    EXPECT_FALSE(leak.has_value()) << *leak << "\n" << out;
  }
}

// Every text of up to four pieces, the marker among them or not: the shapes that one tends
// not to think of.
TEST(SanitizeProperty, HidesSecretsInEveryShortMixOfPieces) {
  const std::string_view pieces[] = {"\"token\"",
                                     "\"access_token\"",
                                     ":",
                                     " ",
                                     "\"",
                                     "\\",
                                     "\n",
                                     "\r",
                                     "@",
                                     "Authorization:",
                                     "password=",
                                     "&",
                                     "map[",
                                     "token:",
                                     "X-Auth-Token:",
                                     "]",
                                     "://",
                                     "~",
                                     "a"};
  // A secret of the run that overlaps itself and holds the marker.
  const std::vector<std::string> secrets = {"a" + std::string(kMarker) + "a"};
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
      std::string out = trace::Sanitize(in, secrets);
      std::optional<std::string> leak = sanitize_property::FindLeak(in, out, kMarker, secrets);
      if (leak) ADD_FAILURE() << testing::PrintToString(in) << " -> " << out << ": " << *leak;
      checked += sanitize_property::FindLeak(in, in, kMarker, secrets).has_value();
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
  // The generic form's names one after another, blanks that almost start a member, URLs
  // whose authorities never end, and a secret that overlaps itself everywhere.
  std::string genericChain;
  std::string nearMembers = "map[token:x";
  std::string authorities;
  std::string separators;
  for (int i = 0; i < 200000; ++i) {
    genericChain += "map[token:";
    nearMembers += " a";
    authorities += "://a@";
    separators += "://";
  }
  const std::string periodic(8 << 20, 'a');
  // Compared as booleans: a mismatch would print megabytes.
  EXPECT_TRUE(trace::Sanitize(manyKeys) == manyKeys);
  EXPECT_TRUE(trace::Sanitize(chain) == "\"token\":\"" + H + "\":");
  EXPECT_TRUE(trace::Sanitize(longValue) == "{\"token\":\"" + H + "\"}");
  EXPECT_TRUE(trace::Sanitize(unterminated) == "Authorization: " + H);
  EXPECT_TRUE(trace::Sanitize(genericChain) == "map[token:" + H);
  EXPECT_TRUE(trace::Sanitize(nearMembers) == "map[token:" + H);
  EXPECT_TRUE(trace::Sanitize(authorities) == separators);
  const std::vector<std::string> secrets = {std::string(64, 'a')};
  EXPECT_TRUE(trace::Sanitize(periodic, secrets) == H);
}

}  // namespace
