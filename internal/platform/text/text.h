// Small ASCII text helpers shared by the libraries and the command line:
// trimming, case-blind comparison, digits, quoting for messages and shells. Bytes outside
// ASCII are left alone (letter case beyond ASCII is in internal/platform/unicode).
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::text {

// The C locale's white space: space, tab, newline, carriage return, vertical tab, form feed.
inline constexpr std::string_view kSpace = " \t\n\r\v\f";

// `s` without the leading / trailing / both bytes found in `chars`.
std::string_view trimLeft(std::string_view s, std::string_view chars = kSpace);
std::string_view trimRight(std::string_view s, std::string_view chars = kSpace);
std::string_view trimSpace(std::string_view s, std::string_view chars = kSpace);

// Equal when ASCII letters are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);
// `s` with its ASCII letters in lower case.
std::string toLower(std::string_view s);

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text in double quotes with quotes, backslashes and control characters
// escaped, for naming outside text in a message.
std::string quoted(std::string_view text);

// `s` in single quotes for a POSIX shell, every quote inside written '\''.
std::string shellSingleQuoted(std::string_view s);
// `s` as one shell word: as it is when it holds only characters no shell
// treats specially, in single quotes otherwise.
std::string shellQuote(std::string_view s);

}  // namespace ferrovane::text
