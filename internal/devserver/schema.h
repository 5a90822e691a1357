// JSON Schema checks of request inputs, and documents made up to fit a schema.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

// Where each top-level input came from, for the location of its field errors:
// "path", "query" or "body" (the default).
using Origins = std::map<std::string, std::string, std::less<>>;

// Checks `input` against an object schema: required, type, enum, const, format
// (uuid, date-time, date, email, uri), pattern, lengths, ranges, items, nested
// properties and additionalProperties. Every problem found is returned.
std::vector<errs::FieldError> validate(const json::Value& schema, const json::Value& input,
                                       const Origins& origins = {});

// Turns query parameters into input values by the types of the schema's
// properties (repeated names give lists). Values that do not convert stay
// text, so validation reports them.
json::Object queryInput(const json::Value& schema, const std::multimap<std::string, std::string>& query);
// One path or query text converted to the type of the property `name`.
json::Value convertScalar(const json::Value& schema, std::string_view name, const std::string& text);

// A document that satisfies `schema`; `uuid` makes the identifiers, `now` is
// the time written for date-time values.
struct SampleContext {
  std::function<std::string()> uuid;
  std::string now;
};
json::Value sample(const json::Value& schema, const SampleContext& ctx);

bool isUUID(std::string_view text);
bool isDateTime(std::string_view text);

}  // namespace ferrovane::devserver
