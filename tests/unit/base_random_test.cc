#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "no_getrandom.h"

namespace {

TEST(RandomBytes, FillsTheWholeSpan) {
  std::array<unsigned char, 1000> a{}, b{};
  ASSERT_TRUE(base::RandomBytes(a).ok());
  ASSERT_TRUE(base::RandomBytes(b).ok());
  EXPECT_NE(a, b);
  // Zero bytes at the end would tell of a short read left unfilled.
  std::size_t zeroTail = 0;
  while (zeroTail < a.size() && a[a.size() - 1 - zeroTail] == 0)
    ++zeroTail;
  EXPECT_LT(zeroTail, 8u);
  EXPECT_TRUE(base::RandomBytes({}).ok());
}

// A kernel that refuses getrandom is an error at once, not a loop that never ends.
TEST(RandomBytes, ARefusalIsAnErrorAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!unit_test::RefuseGetrandom()) std::exit(2);
        unsigned char bytes[16];
        base::Status status = base::RandomBytes(bytes);
        std::fprintf(stderr, "%s\n", status.ok() ? "filled" : status.error().message().c_str());
        std::exit(status.ok() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "cannot read random bytes: function not implemented");
}

}  // namespace
