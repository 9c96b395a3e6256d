#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/nodestructor.h"

namespace {

struct Counted {
  static inline int destroyed = 0;
  Counted(std::string a, int b) : text(std::move(a) + std::to_string(b)) {}
  ~Counted() { ++destroyed; }
  std::string text;
};

struct alignas(64) Wide {
  char byte = 'w';
};

TEST(NoDestructor, ConstructsInPlaceAndNeverDestroys) {
  {
    base::NoDestructor<Counted> kept("a", 1);
    EXPECT_EQ(kept->text, "a1");
    kept->text += "!";
    EXPECT_EQ((*kept).text, "a1!");
  }
  EXPECT_EQ(Counted::destroyed, 0);

  const base::NoDestructor<Wide> wide;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % alignof(Wide), 0u);
  EXPECT_EQ(wide->byte, 'w');
}

}  // namespace
