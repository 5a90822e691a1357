// UTF-8 as the JSON layer reads and writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrovane::json::detail {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (also
// for an empty `s`).
std::size_t utf8SequenceLength(std::string_view s);

// `text` with every byte that starts no well-formed sequence replaced by
// U+FFFD, with capacity for simdjson's padding after it.
std::string repairedUTF8(std::string_view text);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF).
void appendUTF8(std::string& out, char32_t cp);

}  // namespace ferrovane::json::detail
