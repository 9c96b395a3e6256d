#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
        Case{"JsonUnterminatedValueUntouched", R"({"token":"abc)", R"({"token":"abc)"},
        Case{"NothingSecret", "GET /v2/apps HTTP/1.1\nHost: h\n\n{\"name\":\"app\"}",
             "GET /v2/apps HTTP/1.1\nHost: h\n\n{\"name\":\"app\"}"},
        Case{"Empty", "", ""}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// Large hostile inputs must neither recurse nor go quadratic; a stack overflow or a
// time-out would fail this test.
TEST(SanitizeLargeInput, HandlesMegabytesOfPathologicalText) {
  std::string manyKeys;
  for (int i = 0; i < 200000; ++i)
    manyKeys += "\"token\": \\\"";
  std::string longValue = "{\"token\":\"" + std::string(8 << 20, 'x') + "\"}";
  std::string unterminated = "Authorization: " + std::string(8 << 20, 'y');
  // Compared as booleans: a mismatch would print megabytes.
  EXPECT_TRUE(trace::Sanitize(manyKeys) == manyKeys);
  EXPECT_TRUE(trace::Sanitize(longValue) == "{\"token\":\"" + H + "\"}");
  EXPECT_TRUE(trace::Sanitize(unterminated) == "Authorization: " + H);
}

}  // namespace
