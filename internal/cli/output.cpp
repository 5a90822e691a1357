#include "internal/cli/output.h"

#include <algorithm>

#include "internal/cli/flags.h"
#include "internal/cli/safe.h"
#include "internal/platform/unicode/unicode.h"

namespace ferrovane::cli {

namespace {

std::size_t codePoints(std::string_view s) {
  // Count bytes that do not continue a UTF-8 sequence.
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string compactJSON(const json::Value& value) {
  auto text = json::write(value, {.indent = false, .escapeHTML = true});
  return text ? *text : std::string();
}

}  // namespace

void columnAligner::write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      endCell();
    } else if (c == '\n') {
      endCell();
      lines_.emplace_back();
    } else {
      current_ += c;
    }
  }
}

void columnAligner::endCell() {
  std::size_t width = codePoints(current_);
  lines_.back().push_back(cell{std::move(current_), width});
  current_.clear();
}

// Text/tabwriter's algorithm: a column block is a run of consecutive lines
// that all have a cell in the column; its width is the widest cell plus
// padding, and inner columns are formatted block by block.
void columnAligner::format(std::string& out, std::size_t line0, std::size_t line1) {
  std::size_t column = widths_.size();
  for (std::size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    writeLines(out, line0, current);
    line0 = current;
    std::size_t width = 0;
    for (; current < line1; ++current) {
      const line& l = lines_[current];
      if (column + 1 >= l.size()) break;
      width = std::max(width, l[column].width + padding_);
    }
    widths_.push_back(width);
    format(out, line0, current);
    widths_.pop_back();
    line0 = current;
    if (current == line1) return;
    // `current` has no cell in this column; the loop goes on from it.
    --current;
  }
  writeLines(out, line0, line1);
}

void columnAligner::writeLines(std::string& out, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const line& l = lines_[i];
    for (std::size_t j = 0; j < l.size(); ++j) {
      out += l[j].text;
      if (j < widths_.size() && j + 1 < l.size()) out.append(widths_[j] - l[j].width, ' ');
    }
    if (i + 1 < lines_.size()) out += '\n';
  }
}

Error columnAligner::flush() {
  if (!current_.empty()) endCell();
  std::string out;
  // The last line is still open (no line end yet): keep it out of the blocks
  // when it is empty.
  if (lines_.back().empty()) {
    lines_.pop_back();
    format(out, 0, lines_.size());
    if (!lines_.empty()) out += '\n';
  } else {
    format(out, 0, lines_.size());
  }
  lines_.assign(1, line{});
  widths_.clear();
  if (out.empty()) return {};
  return out_.write(out);
}

std::vector<std::string_view> orderedKeys(const json::Object& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& [name, value] : object) keys.push_back(name);
  auto rank = [](std::string_view k) { return k == "id" ? 0 : k == "name" ? 1 : 2; };
  std::ranges::stable_sort(keys, [&](std::string_view a, std::string_view b) { return rank(a) < rank(b); });
  return keys;
}

std::string cell(const json::Value* value) {
  if (!value || value->isNull()) return "-";
  switch (value->kind()) {
    case json::Value::Kind::Bool:
      return value->asBool() ? "true" : "false";
    case json::Value::Kind::Number:
      return value->numberText();
    case json::Value::Kind::Int:
    case json::Value::Kind::Double:
      return json::scalarString(*value);
    case json::Value::Kind::String:
      return safeLine(value->asString());
    case json::Value::Kind::Array: {
      const auto& items = value->asArray();
      if (std::ranges::any_of(items, [](const json::Value& v) { return v.isArray() || v.isObject(); })) {
        return safeLine(compactJSON(*value));
      }
      std::string text;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += ',';
        text += cell(&items[i]);
      }
      return text;
    }
    default:
      return safeLine(compactJSON(*value));
  }
}

void writeRows(columnAligner& aligner, const json::Array& items) {
  std::vector<std::string> columns;
  for (const auto& item : items) {
    if (!item.isObject()) continue;
    for (auto key : orderedKeys(item.asObject())) {
      if (std::ranges::find(columns, key) == columns.end()) columns.emplace_back(key);
    }
  }
  if (columns.empty()) {
    for (const auto& item : items) aligner.write(cell(&item) + "\n");
    return;
  }
  std::string header;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) header += '\t';
    header += safeLine(unicode::upper(kebab(columns[i])));
  }
  aligner.write(header + "\n");
  for (const auto& item : items) {
    std::string row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) row += '\t';
      row += cell(item.isObject() ? item.find(columns[i]) : nullptr);
    }
    aligner.write(row + "\n");
  }
}

std::optional<outputFormat> parseOutputFormat(std::string_view name) {
  if (name == "table") return outputFormat::table;
  if (name == "json") return outputFormat::json;
  return std::nullopt;
}

Error render(Writer& out, std::string_view body, outputFormat format) {
  if (isBlank(body)) return {};
  auto value = json::parseFirst(body);
  if (!value) return wrapError("invalid JSON response: " + value.error().text(), value.error());

  if (format == outputFormat::json) {
    auto text = json::write(*value, {.indent = true, .escapeHTML = false});
    if (!text) return text.error();
    return out.write(jsonSafe(*text) + "\n");
  }

  columnAligner aligner(out);
  if (value->isObject()) {
    const auto& object = value->asObject();
    const json::Value* items = value->find("items");
    if (items && items->isArray()) {
      writeRows(aligner, items->asArray());
      const json::Value* cursor = value->find("nextCursor");
      if (cursor && cursor->isString() && !cursor->asString().empty()) {
        if (Error err = aligner.flush()) return err;
        return out.write("\nMore results: --cursor " + safeLine(cursor->asString()) + "\n");
      }
    } else {
      aligner.write("KEY\tVALUE\n");
      for (auto key : orderedKeys(object)) {
        aligner.write(safeLine(key) + "\t" + cell(value->find(key)) + "\n");
      }
    }
  } else {
    aligner.write(cell(&*value) + "\n");
  }
  return aligner.flush();
}

}  // namespace ferrovane::cli
