// For readers that walk a document with simdjson On-Demand themselves (the
// JSON parser here, the catalog reader): what simdjson leaves to its caller.
#pragma once

#include <simdjson.h>

#include <span>
#include <string>
#include <string_view>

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
