#include "internal/platform/text/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrovane::text {
namespace {

TEST(Utf16, RoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\x7F", u"\x7F"},
      {"\xC2\x80", u"\x80"},                       // the first of two bytes
      {"\xDF\xBF", u"\x7FF"},                      // the last of two bytes
      {"\xE0\xA0\x80", u"\x800"},                  // the first of three bytes
      {"\xED\x9F\xBF", u"\xD7FF"},                 // just below the surrogates
      {"\xEE\x80\x80", u"\xE000"},                 // just above them
      {"\xEF\xBF\xBF", u"\xFFFF"},                 // the last of three bytes
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},       // U+10000, the first pair
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},       // U+10FFFF, the last pair
      {"https://h\xC3\xBCt.example (0123456789ab) \xF0\x9F\x94\x91", u"https://h\u00FCt.example (0123456789ab) \U0001F511"},
  };
  for (const Case& c : cases) {
    auto wide = utf16FromUtf8(c.utf8);
    ASSERT_TRUE(wide) << c.utf8 << ": " << wide.error().text();
    EXPECT_EQ(*wide, c.utf16) << c.utf8;
    auto back = utf8FromUtf16(c.utf16);
    ASSERT_TRUE(back) << c.utf8 << ": " << back.error().text();
    EXPECT_EQ(*back, c.utf8);
    EXPECT_EQ(utf8FromUtf16Lossy(c.utf16), c.utf8);
  }
}

// No byte that is not UTF-8 is skipped or replaced: a name stays itself or
// fails.
TEST(Utf16, InvalidUtf8Fails) {
  struct Case {
    std::string utf8, error;
  };
  const Case cases[] = {
      {"ab\x80", "not UTF-8: byte 0x80 at offset 2"},                                       // stray continuation
      {"\xC0\x80", "not UTF-8: byte 0xc0 at offset 0"},                                     // overlong NUL
      {"\xC1\xBF", "not UTF-8: byte 0xc1 at offset 0"},                                     // overlong U+007F
      {"\xE0\x9F\xBF", "not UTF-8: the sequence at offset 0 encodes no character"},         // overlong U+07FF
      {"x\xF0\x8F\xBF\xBF", "not UTF-8: the sequence at offset 1 encodes no character"},    // overlong U+FFFF
      {"\xED\xA0\x80", "not UTF-8: the sequence at offset 0 encodes no character"},         // U+D800
      {"\xED\xBF\xBF", "not UTF-8: the sequence at offset 0 encodes no character"},         // U+DFFF
      {"\xF4\x90\x80\x80", "not UTF-8: the sequence at offset 0 encodes no character"},     // U+110000
      {"\xF5\x80\x80\x80", "not UTF-8: byte 0xf5 at offset 0"},
      {"\xFF", "not UTF-8: byte 0xff at offset 0"},
      {"ab\xE2\x82", "not UTF-8: the sequence at offset 2 is cut short"},
      {"\xC3(", "not UTF-8: byte 0x28 at offset 1"},                                        // lead byte, then ASCII
      {"\xE2\x82\xC3\xA9", "not UTF-8: byte 0xc3 at offset 2"},
  };
  for (const Case& c : cases) {
    auto wide = utf16FromUtf8(c.utf8);
    ASSERT_FALSE(wide) << c.utf8;
    EXPECT_EQ(wide.error().text(), c.error);
  }
}

TEST(Utf16, LoneSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string error, lossy;
  };
  const Case cases[] = {
      {u"a\xD800", "not UTF-16: a lone surrogate at offset 1", "a\xEF\xBF\xBD"},           // high at the end
      {u"\xDC00z", "not UTF-16: a lone surrogate at offset 0", "\xEF\xBF\xBDz"},           // low first
      {u"\xD800\xD800\xDC00", "not UTF-16: a lone surrogate at offset 0",                  // high, then a pair
       "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {u"\xDBFFx\xDFFF", "not UTF-16: a lone surrogate at offset 0", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto narrow = utf8FromUtf16(c.utf16);
    ASSERT_FALSE(narrow) << c.error;
    EXPECT_EQ(narrow.error().text(), c.error);
    EXPECT_EQ(utf8FromUtf16Lossy(c.utf16), c.lossy);
  }
}

}  // namespace
}  // namespace ferrovane::text
