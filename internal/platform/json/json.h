// Generic JSON values, the parser (simdjson On-Demand) and the writer.
//
// Numbers read from a document keep their exact source text; numbers built by
// the program are whole (int64) or decimal (double). Object members are kept in
// byte order of their keys; when a document repeats a key, the last one wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/core/error.h"

namespace ferrovane::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A number as it stood in a document.
struct NumberText {
  std::string text;
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

class Value {
 public:
  // g++ 12 takes the scoped enumerators Array and Object for shadows of the aliases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Null, Bool, Int, Double, Number, String, Array, Object };
#pragma GCC diagnostic pop

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(NumberText n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  // Int, Double or Number.
  bool isNumber() const;

  // Accessors; calling one of the wrong kind is a programming error.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& numberText() const { return std::get<NumberText>(v_).text; }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // Any number as a double (source text parsed); 0 for other kinds.
  double toDouble() const;
  // The member `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // The member's string, or "" when absent or not a string.
  std::string_view stringAt(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, NumberText, std::string, Array, Object> v_;
};

// Parses one JSON document; only white space may follow it. Invalid UTF-8 is
// repaired first: each byte that starts no valid sequence becomes U+FFFD.
Result<Value> parse(std::string_view text);
// The readable bytes a text needs after its end to be read where it is
// (parsePadded, Document::readInPlace); their content does not matter.
inline constexpr std::size_t kReadPadding = 64;
// Like parse, without copying: `text` must be followed by kReadPadding
// readable bytes, as the compiled-in documents are.
Result<Value> parsePadded(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it.
Result<Value> parseFirst(std::string_view text);

// Deepest nesting of arrays and objects that parse and write accept
// (defaultText abbreviates deeper levels as "[...]" and "map[...]").
inline constexpr int kMaxDepth = 1000;

struct WriteOptions {
  bool indent = true;      // two blanks per level; false: compact
  bool escapeHTML = true;  // <, > and & as \u003c, \u003e, \u0026
};

// Writes `value`: keys in byte order; control characters, U+2028 and U+2029
// escaped; invalid UTF-8 written as U+FFFD. Fails for NaN and infinities.
// No line end is added.
Result<std::string> write(const Value& value, WriteOptions options = {});
// The one-line form sent over the wire and kept in files: no indentation, no
// HTML escaping. A value write refuses (NaN, infinities, too deep) is "null":
// the program builds none, and a parsed value holds none.
std::string compact(const Value& value);
// Appends the JSON string literal of `text` to `out`.
void writeString(std::string& out, std::string_view text, bool escapeHTML = true);

// The default text form: strings unchanged, true/false, null as "<nil>",
// numbers as doubles (shortest digits; plain for decimal exponents -4..5,
// otherwise 1e+06), arrays as "[a b]", objects as "map[k:v k2:v2]".
std::string defaultText(const Value& value);
// The shortest digits of `d` in the default text form (1e+06, 200000, 1e-05).
std::string formatDefault(double d);

// Text form for paths and query strings: strings unchanged, whole numbers as
// digits, doubles as the shortest plain digits (never an exponent), number
// text unchanged, booleans as true/false, anything else as compact JSON.
std::string scalarString(const Value& value);

}  // namespace ferrovane::json
