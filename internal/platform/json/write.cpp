#include "internal/platform/json/json.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "internal/platform/json/literals.h"
#include "internal/platform/json/numbers.h"
#include "internal/platform/json/utf8.h"

namespace ferrovane::json {

namespace {

using detail::appendJSONDouble;
using detail::nonFiniteText;

constexpr char kHex[] = "0123456789abcdef";

// Bytes written unchanged inside a string literal.
constexpr std::array<bool, 256> safeBytes(bool escapeHTML) {
  std::array<bool, 256> safe{};
  for (int b = 0x20; b < 0x80; ++b) safe[b] = true;
  safe['"'] = safe['\\'] = false;
  if (escapeHTML) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr auto kSafe = safeBytes(false);
constexpr auto kSafeHTML = safeBytes(true);

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  Result<void> value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out_ += "null";
        break;
      case Value::Kind::Bool:
        out_ += v.asBool() ? "true" : "false";
        break;
      case Value::Kind::Int:
        fmt::format_to(std::back_inserter(out_), "{}", v.asInt());
        break;
      case Value::Kind::Double:
        if (!appendJSONDouble(out_, v.asDouble())) {
          return fail(errorf("json: unsupported value: {}", nonFiniteText(v.asDouble())));
        }
        break;
      case Value::Kind::Number: {
        const std::string& text = v.numberText();
        if (text.empty()) {
          out_ += '0';
        } else if (!validNumber(text)) {
          std::string quoted;
          writeString(quoted, text, false);
          return fail(errorf("json: invalid number literal {}", quoted));
        } else {
          out_ += text;
        }
        break;
      }
      case Value::Kind::String:
        writeString(out_, v.asString(), options_.escapeHTML);
        break;
      case Value::Kind::Array: {
        if (depth >= kMaxDepth) return fail(tooDeep());
        const Array& items = v.asArray();
        if (items.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const Value& item : items) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (auto r = value(item, depth + 1); !r) return r;
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case Value::Kind::Object: {
        if (depth >= kMaxDepth) return fail(tooDeep());
        const Object& members = v.asObject();
        if (members.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : members) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          writeString(out_, key, options_.escapeHTML);
          out_ += options_.indent ? ": " : ":";
          if (auto r = value(item, depth + 1); !r) return r;
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
    return {};
  }

 private:
  static Error tooDeep() { return errorf("json: nesting deeper than {} levels", kMaxDepth); }

  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  WriteOptions options_;
};

}  // namespace

void writeString(std::string& out, std::string_view text, bool escapeHTML) {
  const auto& safe = escapeHTML ? kSafeHTML : kSafe;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(text, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out.append(text, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text, start, i - start);
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

Result<std::string> write(const Value& value, WriteOptions options) {
  std::string out;
  Writer writer(out, options);
  if (auto r = writer.value(value, 0); !r) return fail(r.error());
  return out;
}

std::string compact(const Value& value) {
  auto text = write(value, {.indent = false, .escapeHTML = false});
  return text ? std::move(*text) : std::string("null");
}

}  // namespace ferrovane::json
