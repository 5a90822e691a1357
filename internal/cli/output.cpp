#include "internal/cli/output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "internal/cli/catalog/flags.h"
#include "internal/cli/safe.h"
#include "internal/platform/unicode/unicode.h"

namespace ferrovane::cli {

namespace {

// Counted as the bytes that do not continue a UTF-8 sequence.
std::size_t codePoints(std::string_view s) { return text::leadBytes(s); }

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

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

std::vector<std::string_view> orderedKeys(const json::Node& object) {
  // Members come in byte order already.
  std::vector<std::string_view> keys;
  const auto members = object.members();
  keys.reserve(members.size());
  for (std::string_view first : {"id", "name"}) {
    if (object.find(first)) keys.push_back(first);
  }
  for (const auto& m : members) {
    if (m.key() != "id" && m.key() != "name") keys.push_back(m.key());
  }
  return keys;
}

namespace {

std::string_view compactJSON(const json::Node& value, std::string& scratch) {
  scratch.clear();
  json::append(scratch, value, {.indent = false, .escapeHTML = true});
  if (needsSanitizing(scratch)) scratch = safeLine(std::move(scratch));
  return scratch;
}

}  // namespace

std::string_view cell(const json::Node* value, std::string& scratch) {
  if (!value || value->isNull()) return "-";
  switch (value->kind()) {
    case json::Node::Kind::Bool:
      return value->asBool() ? "true" : "false";
    case json::Node::Kind::Number:
      return value->text();
    case json::Node::Kind::String: {
      const std::string_view text = json::unescapedText(*value, scratch);
      if (!needsSanitizing(text)) return text;
      scratch = safeLine(text);
      return scratch;
    }
    case json::Node::Kind::Array: {
      const auto items = value->items();
      if (std::ranges::any_of(items, [](const json::Node& v) { return v.isArray() || v.isObject(); })) {
        return compactJSON(*value, scratch);
      }
      scratch.clear();
      std::string part;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) scratch += ',';
        scratch += cell(&items[i], part);
      }
      return scratch;
    }
    default:
      return compactJSON(*value, scratch);
  }
}

namespace {

// The tables of render have the same number of cells on every line (cells
// never hold tabs or line ends), so the column aligner's result is simple:
// every column but the last is as wide as its widest cell plus padding. The
// cells are not kept: a first pass measures them, a second writes them,
// each taking them as views of the answer where it can. A text that has to
// be made safe is measured without a copy and made safe straight into the
// output; the last column, which pads nothing, is not measured at all.
constexpr std::size_t kPadding = 2;

// The width of cell(value, scratch) in code points.
std::size_t cellWidth(const json::Node* value, std::string& scratch) {
  if (value && value->isString()) return safeLineWidth(json::unescapedText(*value, scratch));
  return codePoints(cell(value, scratch));
}

class measuring {
 public:
  explicit measuring(std::size_t columns) : widths(columns > 0 ? columns - 1 : 0, 0) {}
  void add(std::string_view text) {
    if (column_ < widths.size()) widen(codePoints(text));
    ++column_;
  }
  void add(const json::Node* value, std::string& scratch) {
    if (column_ < widths.size()) widen(cellWidth(value, scratch));
    ++column_;
  }
  void endLine() { column_ = 0; }

  std::vector<std::size_t> widths;

 private:
  void widen(std::size_t width) { widths[column_] = std::max(widths[column_], width + kPadding); }
  std::size_t column_ = 0;
};

// Writes through one large buffer, handed on whenever it fills.
class writing {
 public:
  writing(Writer& out, const std::vector<std::size_t>& widths) : out_(out), widths_(widths) {
    buffer_.reserve(kFlushAt + kFlushAt / 4);
  }
  void add(std::string_view text) {
    pad();
    const std::size_t at = buffer_.size();
    buffer_ += text;
    endCell(at);
  }
  // Once per cell: kept in the loop over the rows.
  [[gnu::always_inline]] void add(const json::Node* value, std::string& scratch) {
    pad();
    const std::size_t at = buffer_.size();
    if (value && value->isString()) {
      const std::string_view text = value->text();
      if (value->escaped()) {
        // Unescaped and made safe in one pass, straight into the output.
        json::appendSafeText(buffer_, *value);
      } else if (std::size_t width; column_ < widths_.size() && text::cleanLineWidth(text, width)) {
        buffer_ += text;
        last_ = width;
        ++column_;
        return;
      } else {
        appendSafeLine(buffer_, text);
      }
    } else {
      buffer_ += cell(value, scratch);
    }
    endCell(at);
  }
  void endLine() {
    buffer_ += '\n';
    column_ = 0;
    if (buffer_.size() >= kFlushAt) flush();
  }
  Error finish() {
    flush();
    return failure_;
  }

 private:
  static constexpr std::size_t kFlushAt = 256 * 1024;
  void pad() {
    if (column_ > 0) buffer_.append(widths_[column_ - 1] - last_, ' ');
  }
  // Only a cell that another follows needs its width.
  void endCell(std::size_t at) {
    if (column_ < widths_.size()) last_ = codePoints(std::string_view(buffer_).substr(at));
    ++column_;
  }
  void flush() {
    if (!failure_ && !buffer_.empty()) failure_ = out_.write(buffer_);
    buffer_.clear();
  }

  Writer& out_;
  const std::vector<std::size_t>& widths_;
  std::string buffer_;
  std::size_t column_ = 0;
  std::size_t last_ = 0;
  Error failure_;
};

// `lines(sink)` hands each of the `columns` cells of a line to sink.add and
// ends each line with sink.endLine.
template <class Lines>
Error writeTable(Writer& out, std::size_t columns, const Lines& lines) {
  measuring widths(columns);
  lines(widths);
  writing table(out, widths.widths);
  lines(table);
  return table.finish();
}

// Keys are short: compared in place, a word at a time, rather than through a call.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; a.size() - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The rows of a list answer mostly share one set of keys (a shape). Where
// each column's member sits is worked out once per shape, so that a row of
// the shape the row before had finds its cells without a search.
class rowShapes {
 public:
  explicit rowShapes(std::span<const std::string_view> columns) {
    for (std::size_t c = 0; c < columns.size(); ++c) columnOf_.emplace(columns[c], c);
    slots_.resize(columns.size());
  }
  // For each column, the index of its member in `object`, or kAbsent.
  std::span<const std::size_t> slots(const json::Node& object) {
    const auto members = object.members();
    if (!same(members)) learn(members);
    return slots_;
  }
  // True when `members` have the keys of the object seen last; remembers them
  // when not.
  bool same(std::span<const json::Member> members) {
    if (known_ && members.size() == keys_.size()) {
      std::size_t i = 0;
      while (i < members.size() && sameKey(members[i].key(), keys_[i])) ++i;
      if (i == members.size()) return true;
    }
    keys_.clear();
    for (const auto& m : members) keys_.push_back(m.key());
    known_ = true;
    return false;
  }
  static constexpr std::size_t kAbsent = SIZE_MAX;

 private:
  void learn(std::span<const json::Member> members) {
    std::ranges::fill(slots_, kAbsent);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (auto it = columnOf_.find(members[i].key()); it != columnOf_.end()) slots_[it->second] = i;
    }
  }
  std::unordered_map<std::string_view, std::size_t> columnOf_;
  std::vector<std::string_view> keys_;
  std::vector<std::size_t> slots_;
  bool known_ = false;
};

// The rows of a list answer.
Error writeRows(Writer& out, std::span<const json::Node> items) {
  std::vector<std::string_view> columns;
  std::unordered_set<std::string_view> seen;
  rowShapes lastShape({});
  for (const auto& item : items) {
    if (!item.isObject() || lastShape.same(item.members())) continue;
    for (auto key : orderedKeys(item)) {
      if (seen.insert(key).second) columns.push_back(key);
    }
  }
  if (columns.empty()) {
    return writeTable(out, 1, [&](auto& sink) {
      std::string scratch;
      for (const auto& item : items) {
        sink.add(&item, scratch);
        sink.endLine();
      }
    });
  }
  std::vector<std::string> header;
  header.reserve(columns.size());
  for (auto column : columns) header.push_back(safeLine(unicode::upper(kebab(column))));
  return writeTable(out, columns.size(), [&](auto& sink) {
    for (const auto& name : header) sink.add(name);
    sink.endLine();
    std::string scratch;
    rowShapes shapes(columns);
    for (const auto& item : items) {
      if (!item.isObject()) {
        for (std::size_t c = 0; c < columns.size(); ++c) sink.add(nullptr, scratch);
      } else {
        const auto members = item.members();
        for (std::size_t slot : shapes.slots(item)) {
          sink.add(slot == rowShapes::kAbsent ? nullptr : &members[slot].value(), scratch);
        }
      }
      sink.endLine();
    }
  });
}

// Strings keep their escapes: the JSON form writes them from the answer's own
// bytes, and a cell unescapes one at a time, so that no string is held twice.
constexpr json::Document::Options kReading{.firstValueOnly = true, .rawStrings = true};

Error renderDocument(Writer& out, Result<json::Document> doc, outputFormat format) {
  if (!doc) return wrapError("invalid JSON response: " + doc.error().text(), doc.error());
  const json::Node& value = doc->root();

  if (format == outputFormat::json) {
    // Escaping the controls here is what jsonSafe would do to the text.
    return json::write(out, value, {.indent = true, .escapeHTML = false, .escapeControls = true}, "\n");
  }

  if (value.isObject()) {
    const json::Node* items = value.find("items");
    if (items && items->isArray()) {
      if (Error err = writeRows(out, items->items())) return err;
      const json::Node* cursor = value.find("nextCursor");
      std::string scratch;
      if (cursor && cursor->isString() && !cursor->text().empty()) {
        return out.write("\nMore results: --cursor " + safeLine(json::unescapedText(*cursor, scratch)) + "\n");
      }
      return {};
    }
    return writeTable(out, 2, [&](auto& sink) {
      sink.add("KEY");
      sink.add("VALUE");
      sink.endLine();
      std::string key, scratch;
      for (auto name : orderedKeys(value)) {
        sink.add(needsSanitizing(name) ? std::string_view(key = safeLine(name)) : name);
        sink.add(value.find(name), scratch);
        sink.endLine();
      }
    });
  }
  return writeTable(out, 1, [&](auto& sink) {
    std::string scratch;
    sink.add(&value, scratch);
    sink.endLine();
  });
}

}  // namespace

std::optional<outputFormat> parseOutputFormat(std::string_view name) {
  if (name == "table") return outputFormat::table;
  if (name == "json") return outputFormat::json;
  return std::nullopt;
}

Error render(Writer& out, std::string_view body, outputFormat format) {
  if (isBlank(body)) return {};
  return renderDocument(out, json::Document::read(body, kReading), format);
}

Error render(Writer& out, const std::string& body, outputFormat format) {
  if (isBlank(body)) return {};
  return renderDocument(out, json::Document::readInPlace(body, kReading), format);
}

}  // namespace ferrovane::cli
