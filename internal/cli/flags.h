// Flags made from input schemas, and the input object assembled from them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cmdline {
class Command;
}  // namespace ferrovane::cmdline

namespace ferrovane::cli {

// Commands are built with the platform's command framework.
using namespace cmdline;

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

// The values behind the flags of one command's fields, in field order.
struct flagStorage {
  struct slot {
    std::string text;
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
    std::vector<std::string> list;
  };
  std::deque<slot> slots;  // a deque keeps the flags' pointers valid as it grows
  std::string inputJSON;
  std::string inputFile;
};

// Declares the field's flag on the command, typed by its kind, bound to a
// new slot of `storage` (which must outlive the command).
void registerField(Command& cmd, const field& f, flagStorage& storage);

// Declares --input-json and --input-file, bound to `storage`.
void registerInputFlags(Command& cmd, flagStorage& storage);

// The typed value of one array element.
Result<json::Value> parseScalar(std::string_view itemKind, std::string_view text);

// The input object from --input-json/--input-file and the flags that were set.
Result<json::Object> buildInput(Command& cmd, const std::vector<field>& fields, const flagStorage& storage,
                                Reader* stdinReader);

}  // namespace ferrovane::cli
