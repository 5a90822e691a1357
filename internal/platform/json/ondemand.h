// For readers that walk a document with simdjson On-Demand themselves (the
// JSON parser here, the catalog reader): what simdjson leaves to its caller.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::json {

// JSON's white space; raw number and string tokens come with it at their end.
inline constexpr std::string_view kSpace = " \t\n\r";

// The JSON number grammar. simdjson hands out number tokens unchecked, and
// only the syntax matters: numbers beyond the range of double (1e400) stay valid.
bool validNumber(std::string_view s);

// How one simdjson failure reads in a reader's messages.
struct ErrorWording {
  simdjson::error_code code;
  std::string_view text;
};

// The text for `code` from `wording`; simdjson's own message, in the form of
// our error texts (lower-case start, no final period), for codes it does not name.
std::string errorText(simdjson::error_code code, std::span<const ErrorWording> wording);

}  // namespace ferrovane::json

// The pieces of json::parse that other readers of the same documents share,
// so that they read exactly what it reads.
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

// Unescapes the body of a string literal (without its quotes); unpaired
// surrogate escapes become U+FFFD. False for a body that is not a string's.
bool unescapeString(std::string_view body, std::string& out);
// True when unescapeString accepts the body; nothing is unescaped.
bool validStringBody(std::string_view body);
// The error json::parse reports for `code`.
Error readError(simdjson::error_code code);
// `text` with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, with capacity for simdjson's padding after it.
std::string repairedUTF8(std::string_view text);
// Where the first value of `text` ends by a plain bracket count, or npos.
std::size_t firstValueEnd(std::string_view text);

}  // namespace ferrovane::json::detail
