#include "internal/cli/catalog/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/platform/cmdline/command.h"
#include "internal/cli/errors.h"
#include "internal/platform/unicode/unicode.h"
#include "internal/platform/core/files.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

constexpr std::size_t kMaxInput = 16 * 1024 * 1024;

using text::trimSpace;

}  // namespace

void registerField(Command& cmd, const field& f, flagStorage& storage) {
  auto& slot = storage.slots.emplace_back();
  auto& flags = cmd.flags();
  if (f.kind == "number") {
    flags.addFloat64(f.flag, 0, &slot.number, 0, f.usage);
  } else if (f.kind == "boolean") {
    flags.addBool(f.flag, 0, &slot.boolean, false, f.usage);
  } else if (f.kind == "integer") {
    flags.addInt64(f.flag, 0, &slot.integer, 0, f.usage);
  } else if (f.kind == "array") {
    flags.addStringList(f.flag, 0, &slot.list, {}, f.usage);
  } else {
    flags.addString(f.flag, 0, &slot.text, "", f.usage);
  }
}

void registerInputFlags(Command& cmd, flagStorage& storage) {
  cmd.flags().addString("input-json", 0, &storage.inputJSON, "", std::string(inputJSONUsage));
  cmd.flags().addString("input-file", 0, &storage.inputFile, "", std::string(inputFileUsage));
}

Result<json::Value> parseScalar(std::string_view itemKind, std::string_view text) {
  if (itemKind == "number") {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return fail(errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
    }
    if (!std::isfinite(d)) return fail(errorf("strconv.ParseFloat: parsing \"{}\": value out of range", text));
    return json::Value(d);
  }
  if (itemKind == "boolean") {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(yes, text) != std::end(yes)) return json::Value(true);
    if (std::ranges::find(no, text) != std::end(no)) return json::Value(false);
    return fail(errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", text));
  }
  if (itemKind == "integer") {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return fail(errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
    }
    if (ec == std::errc::result_out_of_range) {
      return fail(errorf("strconv.ParseInt: parsing \"{}\": value out of range", text));
    }
    return json::Value(n);
  }
  return json::Value(std::string(text));
}

Result<json::Object> buildInput(Command& cmd, const std::vector<field>& fields, const flagStorage& storage,
                                Reader* stdinReader) {
  json::Object input;
  const std::string& inputJSON = storage.inputJSON;
  const std::string& inputFile = storage.inputFile;
  if (!inputJSON.empty() && !inputFile.empty()) return fail(usageError("use either --input-json or --input-file"));

  std::string text;
  if (inputJSON == "-" || (inputJSON.empty() && inputFile == "-")) {
    if (!stdinReader) return fail(usageMessage("no standard input"));
    auto read = readAll(*stdinReader, kMaxInput);
    if (!read) return fail(usageMessage(read.error().text()));
    text = std::move(*read);
  } else if (!inputJSON.empty()) {
    text = inputJSON;
  } else if (!inputFile.empty()) {
    auto read = readFile(inputFile);
    if (!read) return fail(usageError("read --input-file: {}", read.error().text()));
    text = std::move(*read);
  }

  if (!trimSpace(text).empty()) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->isObject()) return fail(usageError("the input must be a JSON object"));
    input = std::move(parsed->asObject());
  }

  for (std::size_t i = 0; i < fields.size() && i < storage.slots.size(); ++i) {
    const field& f = fields[i];
    if (!cmd.flagChanged(f.flag)) continue;
    const auto& slot = storage.slots[i];
    if (f.kind == "number") {
      input[f.name] = json::Value(slot.number);
    } else if (f.kind == "boolean") {
      input[f.name] = json::Value(slot.boolean);
    } else if (f.kind == "integer") {
      input[f.name] = json::Value(slot.integer);
    } else if (f.kind == "array") {
      json::Array values;
      values.reserve(slot.list.size());
      for (const auto& element : slot.list) {
        auto v = parseScalar(f.item, element);
        if (!v) return fail(usageError("--{}: {}", f.flag, v.error().text()));
        values.push_back(std::move(*v));
      }
      input[f.name] = json::Value(std::move(values));
    } else {
      input[f.name] = json::Value(slot.text);
    }
  }
  return input;
}

}  // namespace ferrovane::cli
