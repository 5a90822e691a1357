#include "internal/platform/core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

namespace ferrovane {
namespace {

// Every byte is written, and two draws differ: a source that left the
// buffer as it was, or repeated itself, would fail here.
TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<unsigned char> first(4096, 0), second(4096, 0);
  ASSERT_FALSE(randomBytes(first));
  ASSERT_FALSE(randomBytes(second));
  EXPECT_NE(first, second);
  // 4096 bytes cover nearly every value of a byte; all zero at the end or
  // the start means part of the buffer was left out.
  std::bitset<256> seen;
  for (unsigned char b : first) seen.set(b);
  EXPECT_GT(seen.count(), 240u);
  auto zeroRun = [](const std::vector<unsigned char>& v) {
    return std::count(v.end() - 16, v.end(), 0) == 16 || std::count(v.begin(), v.begin() + 16, 0) == 16;
  };
  EXPECT_FALSE(zeroRun(first));
  EXPECT_FALSE(zeroRun(second));

  std::array<unsigned char, 0> none{};
  EXPECT_FALSE(randomBytes(none));
}

}  // namespace
}  // namespace ferrovane
