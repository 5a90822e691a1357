#include "internal/platform/core/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ferrovane {
namespace {

TEST(DynamicLibrary, BindsTheTableOrNamesWhatIsMissing) {
  std::size_t (*length)(const char*) = nullptr;
  int (*compare)(const char*, const char*) = nullptr;
  const LibrarySymbol present[] = {librarySymbol("strlen", length), librarySymbol("strcmp", compare)};
  // The first file that loads is the one bound.
  auto libc = loadLibrary({"libno-such-library.so.9", "libc.so.6"}, SymbolBinding::lazy, present);
  ASSERT_TRUE(libc) << libc.error().why;
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(compare("a", "a"), 0);

  void (*absent)() = nullptr;
  const LibrarySymbol lacking[] = {librarySymbol("strlen", length), librarySymbol("no_such_function_here", absent)};
  auto partial = loadLibrary({"libc.so.6"}, SymbolBinding::now, lacking);
  ASSERT_FALSE(partial);
  EXPECT_STREQ(partial.error().missing, "no_such_function_here");

  auto none = loadLibrary({"libno-such-library.so.9"}, SymbolBinding::now, present);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().missing, nullptr);
  EXPECT_NE(none.error().why.find("libno-such-library.so.9"), std::string::npos) << none.error().why;
}

}  // namespace
}  // namespace ferrovane
