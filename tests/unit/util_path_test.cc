/*
 * Checks the path helpers on sample strings: normalizing, taking the last element, and testing
 * whether a path exists on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "util/path.h"

namespace {

TEST(Paths, NormalizeAndExist) {
  EXPECT_EQ(util::NormalizePath("a//b/./c/../d/"), "a/b/d");
  EXPECT_EQ(util::NormalizePath("/../x"), "/x");
  // The second dot-dot cancels x; the leading one has nothing to cancel in a relative path and
  // stays.
  EXPECT_EQ(util::NormalizePath("../x/.."), "..");
  EXPECT_EQ(util::LastPathElement("a/b/"), "b");
  EXPECT_EQ(util::LastPathElement("/"), "");
  EXPECT_EQ(util::LastPathElement("name"), "name");
  EXPECT_EQ(util::LastPathElement("/srv/app.js"), "app.js");
  EXPECT_EQ(util::NormalizePath(""), ".");
  EXPECT_EQ(util::NormalizePath("/"), "/");
  EXPECT_EQ(util::NormalizePath("./dir/app.js"), "dir/app.js");
  EXPECT_FALSE(util::CheckFileExist(""));
  EXPECT_TRUE(util::CheckFileExist(std::filesystem::temp_directory_path().string()));
  EXPECT_FALSE(util::CheckFileExist("/nonexistent/really"));
}

}  // namespace
