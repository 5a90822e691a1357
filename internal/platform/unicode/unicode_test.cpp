#include "internal/platform/unicode/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ferrovane::unicode {
namespace {

struct expected {
  char32_t cp;
  bool upper;
  bool print;
  char32_t lower;  // simple mappings; the code point itself when it has none
  char32_t upperCase;
  const char* what;
};

// From the Unicode Character Database (15.0 and later agree on all of these).
constexpr expected cases[] = {
    // ASCII: the fast paths.
    {U'A', true, true, U'a', U'A', "Latin capital"},
    {U'z', false, true, U'z', U'Z', "Latin small"},
    {U'0', false, true, U'0', U'0', "digit"},
    {U' ', false, true, U' ', U' ', "the ASCII space"},
    {U'~', false, true, U'~', U'~', "symbol"},
    {0x00, false, false, 0x00, 0x00, "NUL"},
    {U'\t', false, false, U'\t', U'\t', "tab"},
    {0x7F, false, false, 0x7F, 0x7F, "DEL"},
    // Latin-1 and controls above ASCII.
    {0x80, false, false, 0x80, 0x80, "C1 control"},
    {0x9F, false, false, 0x9F, 0x9F, "last C1 control"},
    {0xA0, false, false, 0xA0, 0xA0, "no-break space (Zs)"},
    {0xAD, false, false, 0xAD, 0xAD, "soft hyphen (Cf)"},
    {0xB5, false, true, 0xB5, 0x39C, "micro sign: upper case is Greek"},
    {0xC9, true, true, 0xE9, 0xC9, "E with acute"},
    {0xE9, false, true, 0xE9, 0xC9, "e with acute"},
    {0xD7, false, true, 0xD7, 0xD7, "multiplication sign"},
    {0xDF, false, true, 0xDF, 0xDF, "sharp s: no one-code-point upper case"},
    {0xFF, false, true, 0xFF, 0x178, "y with diaeresis: upper case outside Latin-1"},
    {0x130, true, true, U'i', 0x130, "I with dot above"},
    {0x131, false, true, 0x131, U'I', "dotless i"},
    {0x1C5, false, true, 0x1C6, 0x1C4, "title case DZ with caron (Lt)"},
    {0x212A, true, true, U'k', 0x212A, "Kelvin sign"},
    // Greek and Cyrillic pairs.
    {0x391, true, true, 0x3B1, 0x391, "Alpha"},
    {0x3B1, false, true, 0x3B1, 0x391, "alpha"},
    {0x3A3, true, true, 0x3C3, 0x3A3, "Sigma"},
    {0x3C2, false, true, 0x3C2, 0x3A3, "final sigma"},
    {0x3D2, true, true, 0x3D2, 0x3D2, "upsilon with hook: Lu without a lower case"},
    {0x401, true, true, 0x451, 0x401, "Io"},
    {0x436, false, true, 0x436, 0x416, "zhe"},
    // Mapped but not Lu: a number and a symbol.
    {0x2160, false, true, 0x2170, 0x2160, "Roman numeral one (Nl)"},
    {0x24B6, false, true, 0x24D0, 0x24B6, "circled A (So)"},
    // Outside the Basic Multilingual Plane.
    {0x10400, true, true, 0x10428, 0x10400, "Deseret capital"},
    {0x1F600, false, true, 0x1F600, 0x1F600, "emoji"},
    // Marks and what is not printed.
    {0x301, false, true, 0x301, 0x301, "combining acute (Mn)"},
    {0x200B, false, false, 0x200B, 0x200B, "zero width space (Cf)"},
    {0x202E, false, false, 0x202E, 0x202E, "right-to-left override (Cf)"},
    {0x2028, false, false, 0x2028, 0x2028, "line separator (Zl)"},
    {0x3000, false, false, 0x3000, 0x3000, "ideographic space (Zs)"},
    {0xFFFD, false, true, 0xFFFD, 0xFFFD, "replacement character"},
    // The ranges of UnicodeData.txt ("<..., First>" to "<..., Last>").
    {0x4E00, false, true, 0x4E00, 0x4E00, "first CJK ideograph"},
    {0x6C34, false, true, 0x6C34, 0x6C34, "CJK ideograph inside the range"},
    {0x9FFF, false, true, 0x9FFF, 0x9FFF, "last CJK ideograph"},
    {0x20000, false, true, 0x20000, 0x20000, "CJK extension B"},
    {0x31350, false, true, 0x31350, 0x31350, "CJK extension H (Unicode 15.0)"},
    {0xAC00, false, true, 0xAC00, 0xAC00, "first Hangul syllable"},
    {0xD7A3, false, true, 0xD7A3, 0xD7A3, "last Hangul syllable"},
    {0xD7A4, false, false, 0xD7A4, 0xD7A4, "past the Hangul syllables"},
    {0xD800, false, false, 0xD800, 0xD800, "first high surrogate"},
    {0xDBFF, false, false, 0xDBFF, 0xDBFF, "last private use high surrogate"},
    {0xDFFF, false, false, 0xDFFF, 0xDFFF, "last low surrogate"},
    {0xE000, false, false, 0xE000, 0xE000, "private use"},
    {0xF0000, false, false, 0xF0000, 0xF0000, "supplementary private use A"},
    {0x10FFFD, false, false, 0x10FFFD, 0x10FFFD, "last private use code point"},
    // Unassigned.
    {0x378, false, false, 0x378, 0x378, "unassigned in Greek"},
    {0xFFFE, false, false, 0xFFFE, 0xFFFE, "noncharacter"},
    {0x10FFFF, false, false, 0x10FFFF, 0x10FFFF, "last code point"},
    // The end of the tables: variation selectors, then nothing assigned.
    {0xE01EF, false, true, 0xE01EF, 0xE01EF, "last variation selector (Mn)"},
    {0xE01F0, false, false, 0xE01F0, 0xE01F0, "past the variation selectors"},
    // Not code points.
    {0x110000, false, false, 0x110000, 0x110000, "past U+10FFFF"},
    {0xFFFFFFFF, false, false, 0xFFFFFFFF, 0xFFFFFFFF, "largest char32_t"},
};

TEST(UnicodeTest, CategoriesAndSimpleCaseMappings) {
  for (const expected& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.cp)
                                    << " " << c.what);
    EXPECT_EQ(isUpper(c.cp), c.upper);
    EXPECT_EQ(isPrint(c.cp), c.print);
    EXPECT_EQ(static_cast<std::uint32_t>(toLower(c.cp)), static_cast<std::uint32_t>(c.lower));
    EXPECT_EQ(static_cast<std::uint32_t>(toUpper(c.cp)), static_cast<std::uint32_t>(c.upperCase));
  }
}

// Every mapping leads from a printable code point to another one: a wrong
// delta in the tables would land elsewhere (unassigned, a surrogate, past
// U+10FFFF).
TEST(UnicodeTest, MappingsStayAmongPrintableCodePoints) {
  int wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    for (char32_t mapped : {toLower(cp), toUpper(cp)}) {
      if (mapped != cp && (!isPrint(cp) || !isPrint(mapped)) && ++wrong <= 10) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << " maps to U+"
                      << static_cast<std::uint32_t>(mapped);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(UnicodeTest, UpperMapsEachCodePointAndReplacesMalformedBytes) {
  EXPECT_EQ(upper("run-id"), "RUN-ID");
  EXPECT_EQ(upper("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9"), "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89");  // ß stays
  EXPECT_EQ(upper("\xD0\xB6\xCF\x82"), "\xD0\x96\xCE\xA3");                                      // жς -> ЖΣ
  EXPECT_EQ(upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");                                      // Deseret
  EXPECT_EQ(upper("a\xFF" "b\xED\xA0\x80"), "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ferrovane::unicode
