#include "internal/platform/core/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrovane {
namespace {

// The advice may change how memory is backed, never what it holds: written
// bytes stay, and sizes below one huge page or odd addresses are no error.
TEST(AdviseHugePages, KeepsContentsWhateverTheRange) {
  std::string buffer(9 << 20, '\0');
  for (std::size_t i = 0; i < buffer.size(); i += 4093) buffer[i] = static_cast<char>('a' + i % 26);
  const std::string before = buffer;
  adviseHugePages(buffer.data(), buffer.size());
  adviseHugePages(buffer.data() + 1, 4096);
  adviseHugePages(buffer.data() + 3, buffer.size() - 3);
  adviseHugePages(nullptr, 0);
  EXPECT_TRUE(buffer == before);
  buffer.assign(buffer.size(), 'z');
  EXPECT_EQ(buffer.find_first_not_of('z'), std::string::npos);
}

}  // namespace
}  // namespace ferrovane
