/*
 * Checks both URL escapers on one table; in these rows they differ only for a space, which becomes
 * "+" in a query and "%20" in a path.
 */
#include <gtest/gtest.h>

#include "util/escape.h"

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
    EXPECT_EQ(util::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(util::PathEscape(c.in), c.path) << c.in;
  }
}

}  // namespace
