/*
 * Pins down how the JSON helpers find a string by a slash-separated key path, decode text into a
 * tree and turn response bodies into error messages. The path lookups are a table run through one
 * parameterized test. The decoding tests feed malformed, deeply nested and oversized text and
 * expect an error result, with its exact wording where the wording matters. The last two tests
 * compare the text rendered from decoded values and from error bodies.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "util/json.h"

namespace {

// One row of the lookup table. An empty error means the lookup must succeed and give want, even if
// want is empty too; in the rows that expect an error, want stays empty and is not looked at.
struct PathCase {
  const char* name;
  std::string path;
  std::string document;
  std::string want;   // the string found, or
  std::string error;  // the error's message
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the name of the
// case instead of a dump of its members.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyPath : public testing::TestWithParam<PathCase> {};

TEST_P(KeyPath, FindsTheFirstStringOrNamesTheFirstKey) {
  const PathCase& c = GetParam();
  base::Result<std::string> got = util::GetStringValueFromJsonReader(c.path, c.document);
  // The branch tests error, not want: EmptyStringIsFound leaves both empty and must still count as
  // a success with an empty value.
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The table passes the first segment of the path here, not the one that failed to match:
// resources/metadata/guid over an empty array complains about "resources".
std::string missing(const char* key) {
  return std::string("The string value that matches key = ") + key + " cannot be found.";
}

// Each row becomes a test of its own, named by the lambda at the end, so names must be unique and
// hold only characters GoogleTest accepts. In LaterElementWhenTheFirstLacksThePath the first route
// has no "domain", so the search moves on to the second element and finds "d2". The path "a//b"
// has three keys, "a", "" and "b"; the empty one is looked up like the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyPath,
    testing::Values(
        PathCase{"FirstArrayElementWins", "resources/metadata/guid",
                 R"({"resources": [{"metadata": {"guid": "g1"}}, {"metadata": {"guid": "g2"}}]})",
                 "g1", ""},
        PathCase{"EmptyArray", "resources/metadata/guid", R"({"resources": []})", "",
                 missing("resources")},
        PathCase{"LaterElementWhenTheFirstLacksThePath", "routes/domain/name",
                 R"({"routes": [{"host": "a"}, {"domain": {"name": "d2"}}]})", "d2", ""},
        PathCase{"NumberIsNoString", "state", R"({"state": 1})", "", missing("state")},
        PathCase{"NullIsNoString", "state", R"({"state": null})", "", missing("state")},
        PathCase{"TopLevelArray", "a", R"([{"a": "x"}])", "x", ""},
        PathCase{"TopLevelString", "a", R"("a")", "", missing("a")},
        PathCase{"EmptyStringIsFound", "AccessToken", R"({"AccessToken": ""})", "", ""},
        PathCase{"EmptyKeysFromDoubleSlash", "a//b", R"({"a": {"": {"b": "x"}}})", "x", ""},
        PathCase{"TrailingValueIgnored", "a", R"({"a": "x"} trailing words)", "x", ""},
        PathCase{"KeysAreCaseSensitive", "State", R"({"state": "x"})", "", missing("State")},
        PathCase{"EmptyPath", "", "{}", "", "The element path must not be empty."}),
    [](const testing::TestParamInfo<PathCase>& p) { return p.param.name; });

// Calls the lower-level lookups directly. A null object and an empty path share one message here,
// which differs from what the reader variant says about an empty path.
TEST(KeyPathErrors, RawObjectAndDecoder) {
  util::Json object = util::Json::object();
  EXPECT_EQ(util::GetStringValueFromRawJson("", &object).error().message(),
            "The JSON Object must not be nil or the element path must not be empty.");
  EXPECT_EQ(util::GetStringValueFromRawJson("a", nullptr).error().message(),
            "The JSON Object must not be nil or the element path must not be empty.");
  EXPECT_EQ(util::getStringFromJsonObj({}, object).error().message(),
            "Can not find the value that matches the key.");
  EXPECT_FALSE(util::GetStringValueFromJsonReader("a", "plain text").ok());
}

// Broken and hostile documents end in an error, never in a crash.
TEST(Decoding, BadDocumentsAreErrors) {
  // The 100000 nested arrays that are properly closed are well-formed JSON, so a limit has to
  // refuse them, not the syntax check. The other rows are blank, cut short or hold a raw control
  // byte inside a string.
  const std::string cases[] = {"",
                               "   ",
                               "{",
                               R"({"a": )",
                               "[1, 2",
                               "nul",
                               "{\"a\":\"\x01\"}",
                               std::string(100000, '[') + std::string(100000, ']'),
                               std::string(100000, '[')};
  for (const std::string& doc : cases) {
    // Printing at most 20 characters keeps the 200000-byte case from flooding the log.
    EXPECT_FALSE(util::GetJsonObjFromReader(doc).ok()) << doc.substr(0, 20);
  }
  // Nesting of exactly kMaxJsonDepth must still decode, so the limit is inclusive.
  std::string deepButAllowed =
      std::string(util::kMaxJsonDepth, '[') + std::string(util::kMaxJsonDepth, ']');
  EXPECT_TRUE(util::GetJsonObjFromReader(deepButAllowed).ok());
}

// A decoder error tells where and why decoding stopped, never the bytes there: they may be
// a secret cut short, and these errors reach the trace and the screen.
TEST(Decoding, ErrorsQuoteNothingOfTheSource) {
  const std::string secret = "S3CRET-48151623";
  // Columns count from 1 and name the byte that stopped the decoder. In the first row 16 bytes run
  // up to the opening quote, "bearer " adds 7 and the secret 15, so the text ends at 38 and the
  // missing quote is reported at 39. In the overflow row 8 bytes and 10 digits put the end of the
  // number at byte 18.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"AccessToken":"bearer )" + secret,
       "parse error at line 1, column 39: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"AccessToken":")" + secret + "\x01\"}",
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"AccessToken":)" + secret + "}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid literal"},
      {"[-" + secret + "]",
       "parse error at line 1, column 3: syntax error while parsing value - invalid number; "
       "expected digit after '-'"},
      {R"({)" + secret + "}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid "
       "literal; expected string literal"},
      {"[1e99999" + std::string("4815162342") + "]", "number overflow at byte 18"},
  };
  for (const auto& c : cases) {
    auto decoded = util::GetJsonObjFromReader(c.doc);
    ASSERT_FALSE(decoded.ok()) << c.doc;
    // The whole message is compared, so even one quoted byte of the source would fail the test.
    EXPECT_EQ(decoded.error().message(), c.error) << c.doc;
  }
}

// A tree costs many times its text; the decoder refuses one past its budget before it has
// taken the memory, whatever shape makes it large, and decodes the same shapes below it.
TEST(Decoding, TheTreeStaysWithinItsBudget) {
  struct Shape {
    const char* name;
    std::string item;
  } shapes[] = {{"empty objects", "{}"},
                {"empty arrays", "[]"},
                {"numbers", "1"},
                {"empty strings", R"("")"},
                {"members", R"({"a":1,"b":null})"},
                {"long strings", '"' + std::string(100, 'x') + '"'}};
  for (const Shape& shape : shapes) {
    std::string doc = "[" + shape.item;
    // Grows the array to at least 64 KiB of text. For "{}" each further element adds 3 bytes,
    // which makes about 21800 elements.
    while (doc.size() < 64 * 1024)
      doc += ',' + shape.item;
    doc += ']';
    // This budget is smaller than the text itself, so even the long strings, whose tree is mostly
    // their own characters, must exceed it.
    auto small = util::DecodeJsonWithin(doc, 64 * 1024);
    ASSERT_FALSE(small.ok()) << shape.name;
    EXPECT_EQ(small.error().message(),
              "JSON document too large to decode: its tree would take more than 65536 bytes");
    // No shape costs more than about thirty times its text.
    EXPECT_TRUE(util::DecodeJsonWithin(doc, 32 * doc.size()).ok()) << shape.name;
  }
  // The costliest shape, a little above the allowance's reach: refused by default.
  std::string objects = "[{}";
  // Ends just above 1 MiB of text, about 350000 empty objects.
  while (objects.size() < (std::size_t{1} << 20))
    objects += ",{}";
  auto refused = util::GetJsonObjFromReader(objects + "]");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "JSON document too large to decode: its tree would take more than 24 MiB");
  // A reply as the platform sends them, pretty-printed, fits in eight times its text
  // without the allowance.
  std::string resources = R"({"total_results": 2000, "resources": [)";
  for (int i = 0; i < 2000; ++i) {
    // Doubled braces are fmt's escape for literal ones. The index is padded to 12 digits, so every
    // guid is distinct and equally long.
    resources += fmt::format(
        "{}\n  {{\n    \"metadata\": {{\n      \"guid\": \"6f1c7a9e-d3b2-4b43-9c7f-{:012}\",\n"
        "      \"url\": \"/v2/apps/6f1c7a9e-d3b2-4b43-9c7f-{:012}\"\n    }},\n"
        "    \"entity\": {{\n      \"name\": \"app-{}\",\n      \"state\": \"STARTED\"\n    }}\n  "
        "}}",
        i ? "," : "", i, i, i);
  }
  resources += "]}";
  auto decoded = util::DecodeJsonWithin(resources, 8 * resources.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  auto found = util::GetStringValueFromRawJson("resources/metadata/guid", &*decoded);
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The first array element wins, hence index 0.
  EXPECT_EQ(*found, "6f1c7a9e-d3b2-4b43-9c7f-000000000000");
}

TEST(GenericText, RendersLikeThePlatformTools) {
  // Map keys come out sorted, so "code" precedes "description" although the document has them the
  // other way round. Numbers are rendered as doubles: 123456 stays plain while 1000000 turns into
  // 1e+06, 0.0001 stays plain while 0.00001 turns into 1e-05, and the largest 64-bit integer is
  // rounded to 1.8446744073709552e+19.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"description":"no such app","code":12})", "map[code:12 description:no such app]"},
      {R"([1, "a", true, null, {}])", "[1 a true <nil> map[]]"},
      {"42", "42"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"1234567.5", "1.2345675e+06"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"-2.5", "-2.5"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {R"({"a":{"b":[1,2]}})", "map[a:map[b:[1 2]]]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::GenericText(util::Json::parse(c.json)), c.want) << c.json;
  }
}

TEST(ErrorFromBody, TextJsonAndDescriptions) {
  // In the third row a single leading space is enough for the body to be kept word for word
  // instead of being decoded and rendered.
  struct Case {
    std::string body, plain, described;
  } cases[] = {
      {"Not Found", "Not Found", "Cannot get the application URL: Not Found"},
      {R"({"a":1})", "map[a:1]", "Cannot get the application URL: map[a:1]"},
      {R"( {"a":1})", R"( {"a":1})", R"(Cannot get the application URL:  {"a":1})"},
      {"", "", "Cannot get the application URL: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::GetErrorObjFromReader(c.body).message(), c.plain);
    EXPECT_EQ(util::GetErrorObjFromReaderWithDescription("Cannot get the application URL", c.body)
                  .message(),
              c.described);
  }
  // A body that looks like JSON but is not gives the decoder's message.
  std::string broken = util::GetErrorObjFromReader("{oops").message();
  EXPECT_FALSE(broken.empty());
  EXPECT_NE(broken, "{oops");
}

}  // namespace
