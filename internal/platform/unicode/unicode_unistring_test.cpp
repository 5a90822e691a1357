// Linux only: our tables against GNU libunistring, which answered these
// questions before, for every code point. The two may stand on different
// versions of Unicode (Debian 12: libunistring 1.0 with Unicode 14.0,
// unicode-data with 15.0); a newer version only assigns code points, so they
// may differ exactly where libunistring's version has nothing assigned.
#include <unicase.h>
#include <unictype.h>
#include <unistring/version.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/platform/unicode/unicode.h"

namespace ferrovane::unicode {
namespace {

constexpr std::uint32_t printMask =
    UC_CATEGORY_MASK_L | UC_CATEGORY_MASK_M | UC_CATEGORY_MASK_N | UC_CATEGORY_MASK_P | UC_CATEGORY_MASK_S;

// The answers as they were given with libunistring: ASCII by its own rules
// (the space is printable), the rest by libunistring.
bool unistringIsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return uc_is_general_category_withtable(cp, printMask);
}

bool differs(char32_t cp) {
  return isUpper(cp) != uc_is_general_category_withtable(cp, UC_CATEGORY_MASK_Lu) ||
         isPrint(cp) != unistringIsPrint(cp) || toLower(cp) != uc_tolower(cp) || toUpper(cp) != uc_toupper(cp);
}

// Runs of consecutive code points, as "U+31350..U+323AF (4192)".
std::string ranges(const std::vector<char32_t>& cps) {
  std::string out;
  for (std::size_t i = 0; i < cps.size();) {
    std::size_t j = i;
    while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) ++j;
    char text[64];
    std::snprintf(text, sizeof text, "  U+%04X..U+%04X (%zu)\n", static_cast<unsigned>(cps[i]),
                  static_cast<unsigned>(cps[j]), j - i + 1);
    out += text;
    i = j + 1;
  }
  return out;
}

TEST(UnicodeUnistringTest, AgreesWithLibunistringWhereItsUnicodeAssignsTheCodePoint) {
  std::vector<char32_t> newlyAssigned;
  std::vector<char32_t> wrong;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!differs(cp)) continue;
    (uc_is_general_category_withtable(cp, UC_CATEGORY_MASK_Cn) ? newlyAssigned : wrong).push_back(cp);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points assigned in both versions differ:\n" << ranges(wrong);
  std::printf("%zu code points unassigned in the Unicode of libunistring %d.%d differ:\n%s", newlyAssigned.size(),
              _libunistring_version >> 16, _libunistring_version >> 8 & 0xFF, ranges(newlyAssigned).c_str());
}

}  // namespace
}  // namespace ferrovane::unicode
