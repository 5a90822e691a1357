// For readers that walk a document with simdjson On-Demand themselves (the
// catalog reader): what simdjson leaves to its caller, and the generic walk
// for the parts they read as plain values.
#pragma once

#include <simdjson.h>

#include <span>
#include <string>
#include <string_view>

#include "internal/platform/json/json.h"
#include "internal/platform/json/literals.h"

namespace ferrovane::json {

// How one simdjson failure reads in a reader's messages.
struct ErrorWording {
  simdjson::error_code code;
  std::string_view text;
};

// The text for `code` from `wording`; simdjson's own message, in the form of
// our error texts (lower-case start, no final period), for codes it does not name.
std::string errorText(simdjson::error_code code, std::span<const ErrorWording> wording);

// Reads the members of `object` as json::parse reads an object, its nesting
// counted from this object on.
simdjson::error_code readMembers(simdjson::ondemand::object object, Object& members);

}  // namespace ferrovane::json
