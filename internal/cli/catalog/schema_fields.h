// The flags an input schema gives a command: which properties become flags,
// their names, kinds and usage texts. Used by the command line and by the
// build's catalog generator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"

namespace ferrovane::cli {

// One flag-backed property of an input schema.
struct field {
  std::string name;  // the property name, the key in the input object
  std::string flag;  // without dashes
  std::string kind;  // "string", "integer", "number", "boolean", "array" or another (treated as string)
  std::string item;  // element kind of an array
  bool required = false;
  std::string usage;
};

// Flag names a property may not take for itself.
inline constexpr std::string_view reservedFlags[] = {"help", "url",        "token",      "output",
                                                     "yes",  "input-json", "input-file", "stdio"};

// The command-line form of a catalog name: "_" and "." become "-", and an
// upper-case letter (Unicode upper case) becomes lower case with a "-" before
// it unless it comes first (projectId → project-id, maxVUs → max-v-us,
// naïveÉtat → naïve-état).
std::string kebab(std::string_view name);

// The JSON type name of a schema: its `type` text, or the first text other
// than "null" of a `type` list; "" otherwise.
std::string kindOf(const json::Value* schema);

struct schemaFields {
  std::vector<field> fields;            // in byte order of the property names
  std::vector<std::string> structured;  // properties only a JSON document can carry
};
schemaFields fieldsOf(const json::Object& inputSchema);

std::string usageOf(const json::Value* propertySchema, const field& f);

// What a value must be to fill a placeholder of the operation's path, from
// its property schema. Worked out when the catalog is read (by the build for
// the compiled-in one), so a request needs no schema.
struct pathRule {
  std::string name;                  // the property, as in {name}
  bool uuid = false;                 // format "uuid"
  bool integer = false;              // a whole number
  std::string pattern;               // a regular expression it must match somewhere; "" for any
  std::vector<std::string> allowed;  // its enumeration as texts; empty for any
  bool operator==(const pathRule&) const = default;
};
// The rules for the properties with an object schema that `path` names as
// {placeholders}, in byte order of their names.
std::vector<pathRule> pathRulesOf(const json::Object& inputSchema, std::string_view path);

}  // namespace ferrovane::cli
