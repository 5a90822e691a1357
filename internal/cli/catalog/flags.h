// Flags made from input schemas, and the input object assembled from them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/catalog/schema_fields.h"
#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cmdline {
class Command;
}  // namespace ferrovane::cmdline

namespace ferrovane::cli {

// Commands are built with the platform's command framework.
using namespace cmdline;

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

// The usage texts of --input-json and --input-file.
inline constexpr std::string_view inputJSONUsage =
    "Input as a JSON object ('-' reads stdin); flags override its fields";
inline constexpr std::string_view inputFileUsage = "Read the input JSON object from this file ('-' = stdin)";

// Declares --input-json and --input-file, bound to `storage`.
void registerInputFlags(Command& cmd, flagStorage& storage);

// The typed value of one array element.
Result<json::Value> parseScalar(std::string_view itemKind, std::string_view text);

// The input object from --input-json/--input-file and the flags that were set.
Result<json::Object> buildInput(Command& cmd, const std::vector<field>& fields, const flagStorage& storage,
                                Reader* stdinReader);

}  // namespace ferrovane::cli
