#include "internal/platform/json/json.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "internal/platform/json/numbers.h"

namespace ferrovane::json {

using detail::appendPlain;
using detail::nonFiniteText;
using detail::shortestDigits;
using detail::ShortestDigits;

namespace {

void appendDefault(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      fmt::format_to(std::back_inserter(out), "{}", v.asInt());
      return;
    case Value::Kind::Double:
    case Value::Kind::Number:
      out += formatDefault(v.toDouble());
      return;
    case Value::Kind::String:
      out += v.asString();
      return;
    case Value::Kind::Array: {
      if (depth >= kMaxDepth) {
        out += "[...]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& item : v.asArray()) {
        if (!first) out += ' ';
        first = false;
        appendDefault(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      if (depth >= kMaxDepth) {
        out += "map[...]";
        return;
      }
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.asObject()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendDefault(out, item, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string defaultText(const Value& value) {
  std::string out;
  appendDefault(out, value, 0);
  return out;
}

std::string formatDefault(double d) {
  if (!std::isfinite(d)) return nonFiniteText(d);
  const ShortestDigits sd = shortestDigits(d);
  std::string out;
  if (sd.exponent >= -4 && sd.exponent <= 5) {
    appendPlain(out, d);
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::string scalarString(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return value.asString();
    case Value::Kind::Int:
      return std::to_string(value.asInt());
    case Value::Kind::Double: {
      const double d = value.asDouble();
      if (!std::isfinite(d)) return nonFiniteText(d);
      std::string out;
      appendPlain(out, d);
      return out;
    }
    case Value::Kind::Number:
      return value.numberText();
    case Value::Kind::Bool:
      return value.asBool() ? "true" : "false";
    default: {
      auto text = write(value, WriteOptions{.indent = false, .escapeHTML = true});
      return text ? *text : std::string();
    }
  }
}

}  // namespace ferrovane::json
