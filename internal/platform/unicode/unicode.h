// Letter case and printability of Unicode code points, for the names taken
// from the catalog and answers and for quoting values in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::unicode {

// The code point at s[i] and its length in bytes. A byte that starts no
// well-formed sequence gives U+FFFD of length 1 (`valid` false).
struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Rune decodeAt(std::string_view s, std::size_t i);
// Appends the UTF-8 encoding of `cp`.
void append(std::string& out, char32_t cp);

// General category Lu.
bool isUpper(char32_t cp);
// Simple (one code point) case mappings; a code point without one maps to itself.
char32_t toLower(char32_t cp);
char32_t toUpper(char32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII space: what may
// stand unescaped inside a quoted value.
bool isPrint(char32_t cp);

// Every code point in upper case; bytes that start no valid sequence become
// U+FFFD.
std::string upper(std::string_view text);

}  // namespace ferrovane::unicode
