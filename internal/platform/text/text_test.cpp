#include "internal/platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrovane::text {
namespace {

TEST(TextTest, Trim) {
  struct Case {
    std::string in, space, left, right;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"a", "a", "a", "a"},
      {" \v a b \f\n", "a b", "a b \f\n", " \v a b"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(trimLeft(c.in), c.left) << c.in;
    EXPECT_EQ(trimRight(c.in), c.right) << c.in;
  }
  // A set of its own: only those bytes go.
  EXPECT_EQ(trimRight("1 \f\n", " \n"), "1 \f");
  EXPECT_EQ(trimLeft("\t x", " "), "\t x");
}

TEST(TextTest, EqualFoldIsASCIIOnly) {
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("a-b", "a_b"));
  EXPECT_FALSE(equalFold("@", "`"));                // one apart from 'A' and 'a', but not letters
  EXPECT_FALSE(equalFold("\xC3\x89", "\xC3\xA9"));  // É and é: beyond ASCII
}

TEST(TextTest, Digits) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_TRUE(isDigit(c));
  EXPECT_FALSE(isDigit('/'));
  EXPECT_FALSE(isDigit(':'));
  EXPECT_FALSE(isDigit('\xB2'));
}

TEST(TextTest, HexValues) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  for (char c : std::string_view("g/:@`G \xB2")) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(TextTest, ShellQuote) {
  EXPECT_EQ(shellQuote("/home/ana/.config/ferrovane/config.json"), "/home/ana/.config/ferrovane/config.json");
  EXPECT_EQ(shellQuote("a=b,c:d@e%f+g-h_i"), "a=b,c:d@e%f+g-h_i");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("my files/x"), "'my files/x'");
  EXPECT_EQ(shellQuote("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(shellSingleQuoted("plain"), "'plain'");
  EXPECT_EQ(shellSingleQuoted("''"), "''\\'''\\'''");
}

}  // namespace
}  // namespace ferrovane::text
