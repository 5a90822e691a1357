// The grammar of JSON's number and string literals, for the readers that
// take tokens as simdjson hands them out (unchecked) and for the direct reader
// of documents, so that all of them accept exactly the same texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ferrovane::json {

// JSON's white space; raw number and string tokens come with it at their end.
inline constexpr std::string_view kSpace = " \t\n\r";

// The JSON number grammar. Only the syntax matters: numbers beyond the range
// of double (1e400) stay valid.
bool validNumber(std::string_view s);

}  // namespace ferrovane::json

namespace ferrovane::json::detail {

// True when none of the eight bytes at `p` ends a plain run inside a string
// literal (a quote, a backslash, a control character): long texts are then
// crossed a word at a time.
inline bool plainStringWordAt(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t below20 = (w - ones * 0x20) & ~w;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  return ((below20 | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highBits) == 0;
}

// Unescapes the body of a string literal (without its quotes) into `out`;
// an escaped surrogate without its other half becomes U+FFFD rather than
// failing the document. False for a body that is not a string's.
bool unescapeString(std::string_view body, std::string& out);
// Appends text::safeLine of the unescaped text of a body that unescapeString
// accepts and that is valid UTF-8, in one pass and without the unescaped
// text: a run between escapes is made safe as it stands, an escaped
// character on its own.
void appendSafeUnescaped(std::string& out, std::string_view body);
// True when unescapeString accepts the body; nothing is unescaped.
bool validStringBody(std::string_view body);

}  // namespace ferrovane::json::detail
