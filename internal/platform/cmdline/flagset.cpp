// Flag values and the command-line parser, with the conventions and error
// texts that users and scripts of such tools already know.
#include "internal/platform/cmdline/flagset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/platform/cmdline/duration.h"
#include "internal/platform/text/text.h"
#include "internal/platform/unicode/unicode.h"

namespace ferrovane::cmdline {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& rune) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  rune = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < minimum[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

std::string numError(std::string_view func, std::string_view text, std::string_view what) {
  return std::string("strconv.") + std::string(func) + ": parsing " + doubleQuoted(text) + ": " + std::string(what);
}

// Underscores may only stand between two digits, or after a base prefix.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer: optional sign, base prefixes 0x, 0o, 0b and a
// leading 0 for octal, underscores between digits.
Result<std::int64_t> parseInt64(std::string_view text) {
  const auto syntax = [&] { return fail(newError(numError("ParseInt", text, "invalid syntax"))); };
  const auto range = [&] { return fail(newError(numError("ParseInt", text, "value out of range"))); };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  const std::string_view digitsWithPrefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (n >= cutoff) return range();
    n *= base;
    const std::uint64_t next = n + d;
    if (next < n) return range();
    n = next;
  }
  if (underscores && !underscoresOk(digitsWithPrefix)) return syntax();
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && n >= limit) return range();
  if (negative && n > limit) return range();
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// A double: decimal and hexadecimal forms, Inf, Infinity and NaN in any case,
// underscores between digits; out of range is an error.
Result<double> parseFloat64(std::string_view text) {
  const auto syntax = [&] { return fail(newError(numError("ParseFloat", text, "invalid syntax"))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (text::equalFold(s, "inf") || text::equalFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::equalFold(s, "nan") && s.size() == text.size()) return std::numeric_limits<double>::quiet_NaN();
  if (s.empty()) return syntax();

  const bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  std::string clean;
  clean.reserve(s.size());
  bool digits = false, point = false, exponent = false;
  for (std::size_t i = hex ? 2 : 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    const bool digit = (c >= '0' && c <= '9') || (hex && !exponent && lower(c) >= 'a' && lower(c) <= 'f');
    if (digit) {
      digits = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if (!exponent && digits && lower(c) == (hex ? 'p' : 'e')) {
      exponent = true;
      clean += c;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) clean += s[++i];
      if (i + 1 >= s.size()) return syntax();
      continue;
    } else {
      return syntax();
    }
    clean += c;
  }
  if (!digits || (hex && !exponent)) return syntax();
  if (s.find('_') != std::string_view::npos && !underscoresOk(s)) return syntax();

  double value = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, format);
  if (end != clean.data() + clean.size()) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero.
    std::string prefixed = (hex ? "0x" : "") + clean;
    value = std::strtod(prefixed.c_str(), nullptr);
    if (std::isinf(value)) return fail(newError(numError("ParseFloat", text, "value out of range")));
  } else if (ec != std::errc()) {
    return syntax();
  }
  return negative ? -value : value;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(newError(numError("ParseBool", s, "invalid syntax")));
}

Error csvError(std::size_t column, std::string_view what) {
  return errorf("parse error on line 1, column {}: {}", column, what);
}

// Reads the first record of `text` as encoding/csv does: comma-separated,
// double-quoted fields may hold commas and doubled quotes.
Result<std::vector<std::string>> readCsvRecord(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  std::string_view s = text;
  // Empty lines before the record are skipped.
  while (!s.empty() && (s[0] == '\n' || (s[0] == '\r' && s.size() > 1 && s[1] == '\n'))) {
    s.remove_prefix(s[0] == '\r' ? 2 : 1);
  }
  if (s.empty()) return fail(newError("EOF"));
  if (s.back() == '\r' && s.find('\n') == std::string_view::npos) s.remove_suffix(1);

  std::vector<std::string> fields;
  std::size_t i = 0;
  const auto atLineEnd = [&](std::size_t k) {
    return k >= s.size() || s[k] == '\n' || (s[k] == '\r' && k + 1 < s.size() && s[k + 1] == '\n');
  };
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) {  // an unterminated quote ends with the input
          fields.push_back(std::move(field));
          return fields;
        }
        if (s[i] != '"') {
          field += s[i++];
          continue;
        }
        ++i;
        if (i < s.size() && s[i] == '"') {
          field += '"';
          ++i;
        } else if (i < s.size() && s[i] == ',') {
          break;
        } else if (atLineEnd(i)) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          return fail(csvError(i, "extraneous or missing \" in quoted-field"));
        }
      }
      ++i;  // the comma
      fields.push_back(std::move(field));
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && s[i] != ',' && !atLineEnd(i)) ++i;
    const std::string_view raw = s.substr(start, i - start);
    if (const auto quote = raw.find('"'); quote != std::string_view::npos) {
      return fail(csvError(start + quote + 1, "bare \" in non-quoted-field"));
    }
    fields.emplace_back(raw);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return fields;
  }
}

bool csvNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of("\n\r\",") != std::string_view::npos) return true;
  const char c = field[0];
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The text of a list value: [a,b], each value quoted as a CSV field.
std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if (!csvNeedsQuotes(values[i])) {
      out += values[i];
      continue;
    }
    out += '"';
    for (char c : values[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The shortest digits that read back as `v`, in exponent form (1e+06, 1e-05)
// when the decimal exponent is below -4 or at least 6; NaN, +Inf and -Inf.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = negative ? "-" : "";
  if (v == 0) return out + "0";
  if (exp10 < -4 || exp10 >= eprec) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (dp <= 0) return out + "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  if (dp >= nd) return out + digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  return out + digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
}

bool isZeroDefault(const Flag& flag) {
  switch (flag.type) {
    case FlagType::Bool:
      return flag.defaultText == "false";
    case FlagType::Duration:
      return flag.defaultText == "0" || flag.defaultText == "0s";
    case FlagType::Int64:
    case FlagType::Float64:
      return flag.defaultText == "0";
    case FlagType::String:
      return flag.defaultText.empty();
    case FlagType::StringList:
      return flag.defaultText == "[]";
  }
  return false;
}

}  // namespace

std::string doubleQuoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t rune = 0;
    const std::size_t n = utf8Length(text, i, rune);
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
      continue;
    }
    if (n > 1) {
      if (!unicode::isPrint(rune)) {
        out += rune > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(rune))
                             : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Error Flag::set(std::string_view value) {
  switch (type) {
    case FlagType::String:
      *std::get<std::string*>(target) = value;
      return {};
    case FlagType::Bool: {
      auto parsed = parseBool(value);
      if (!parsed) return parsed.error();
      *std::get<bool*>(target) = *parsed;
      return {};
    }
    case FlagType::Int64: {
      auto parsed = parseInt64(value);
      if (!parsed) return parsed.error();
      *std::get<std::int64_t*>(target) = *parsed;
      return {};
    }
    case FlagType::Float64: {
      auto parsed = parseFloat64(value);
      if (!parsed) return parsed.error();
      *std::get<double*>(target) = *parsed;
      return {};
    }
    case FlagType::Duration: {
      auto parsed = parseDuration(value);
      if (!parsed) return parsed.error();
      *std::get<std::chrono::nanoseconds*>(target) = *parsed;
      return {};
    }
    case FlagType::StringList: {
      auto record = readCsvRecord(value);
      if (!record) return record.error();
      auto& list = *std::get<std::vector<std::string>*>(target);
      // The first occurrence replaces the default; later ones append.
      if (!changed) {
        list = std::move(*record);
      } else {
        list.insert(list.end(), std::make_move_iterator(record->begin()), std::make_move_iterator(record->end()));
      }
      return {};
    }
  }
  return {};
}

std::string_view Flag::typeName() const {
  switch (type) {
    case FlagType::String:
      return "string";
    case FlagType::Bool:
      return "";
    case FlagType::Int64:
      return "int";
    case FlagType::Float64:
      return "float";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringList:
      return "strings";
  }
  return "";
}

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
  // Most commands have a handful of flags: one allocation instead of four.
  if (flags_.empty()) flags_.reserve(8);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

namespace {
std::unique_ptr<Flag> makeFlag(std::string&& name, char shorthand, FlagType type, std::string&& usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->type = type;
  flag->usage = std::move(usage);
  return flag;
}
}  // namespace

Flag& FlagSet::addString(std::string name, char shorthand, std::string* target, std::string def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::String, std::move(usage));
  *target = def;
  flag->defaultText = std::move(def);
  flag->target = target;
  return add(std::move(flag));
}

Flag& FlagSet::addBool(std::string name, char shorthand, bool* target, bool def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::Bool, std::move(usage));
  *target = def;
  flag->defaultText = def ? "true" : "false";
  flag->target = target;
  return add(std::move(flag));
}

Flag& FlagSet::addInt64(std::string name, char shorthand, std::int64_t* target, std::int64_t def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::Int64, std::move(usage));
  *target = def;
  flag->defaultText = std::to_string(def);
  flag->target = target;
  return add(std::move(flag));
}

Flag& FlagSet::addFloat64(std::string name, char shorthand, double* target, double def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::Float64, std::move(usage));
  *target = def;
  flag->defaultText = def == 0 ? "0" : floatText(def);
  flag->target = target;
  return add(std::move(flag));
}

Flag& FlagSet::addDuration(std::string name, char shorthand, std::chrono::nanoseconds* target,
                           std::chrono::nanoseconds def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::Duration, std::move(usage));
  *target = def;
  flag->defaultText = formatDuration(def);
  flag->target = target;
  return add(std::move(flag));
}

Flag& FlagSet::addStringList(std::string name, char shorthand, std::vector<std::string>* target,
                             std::vector<std::string> def, std::string usage) {
  auto flag = makeFlag(std::move(name), shorthand, FlagType::StringList, std::move(usage));
  flag->defaultText = def.empty() ? "[]" : listText(def);
  *target = std::move(def);
  flag->target = target;
  return add(std::move(flag));
}

Flag* FlagSet::lookup(std::string_view name) {
  for (auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::lookupShort(char shorthand) {
  if (shorthand == 0) return nullptr;
  for (auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

Error FlagSet::markHidden(std::string_view name) {
  Flag* flag = lookup(name);
  if (flag == nullptr) return errorf("flag {:?} does not exist", std::string(name));
  flag->hidden = true;
  return {};
}

namespace {

Flag* findLong(std::span<FlagSet* const> sets, std::string_view name) {
  for (FlagSet* set : sets) {
    if (Flag* flag = set->lookup(name)) return flag;
  }
  return nullptr;
}

Flag* findShort(std::span<FlagSet* const> sets, char shorthand) {
  for (FlagSet* set : sets) {
    if (Flag* flag = set->lookupShort(shorthand)) return flag;
  }
  return nullptr;
}

Error setFlag(Flag& flag, std::string_view value) {
  if (Error err = flag.set(value)) {
    const std::string name =
        flag.shorthand != 0 ? fmt::format("-{}, --{}", flag.shorthand, flag.name) : fmt::format("--{}", flag.name);
    return errorf("invalid argument {} for {} flag: {}", doubleQuoted(value), doubleQuoted(name), err.text());
  }
  flag.changed = true;
  return {};
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  std::string quoted = doubleQuoted(std::string_view(&c, 1));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

}  // namespace

Error parseFlags(std::span<FlagSet* const> sets, const Args& arguments, Args& positional) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends the flags
        positional.insert(positional.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
        return {};
      }
      std::string_view name = std::string_view(word).substr(2);
      if (name[0] == '-' || name[0] == '=') return errorf("bad flag syntax: {}", word);
      const auto eq = name.find('=');
      const bool joined = eq != std::string_view::npos;
      if (joined) name = name.substr(0, eq);
      Flag* flag = findLong(sets, name);
      if (flag == nullptr) return errorf("unknown flag: --{}", name);
      std::string_view value;
      if (joined) {
        value = std::string_view(word).substr(2 + eq + 1);
      } else if (!flag->takesValue()) {
        value = "true";
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return errorf("flag needs an argument: {}", word);
      }
      if (Error err = setFlag(*flag, value)) return err;
      continue;
    }
    // One or more shorthands: -abc, -ovalue, -o=value, -o value.
    std::string_view shorts = std::string_view(word).substr(1);
    const std::size_t valueIndex = i + 1;
    bool consumedNext = false;
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* flag = findShort(sets, c);
      if (flag == nullptr) return errorf("unknown shorthand flag: {} in -{}", quoteChar(c), shorts);
      std::string_view value;
      std::string_view remaining = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        remaining = {};
      } else if (!flag->takesValue()) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        remaining = {};
      } else if (valueIndex < arguments.size()) {
        value = arguments[valueIndex];
        consumedNext = true;
      } else {
        return errorf("flag needs an argument: {} in -{}", quoteChar(c), shorts);
      }
      if (Error err = setFlag(*flag, value)) return err;
      shorts = remaining;
    }
    if (consumedNext) ++i;
  }
  return {};
}

std::string flagUsages(std::span<const Flag* const> flags) {
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  lines.reserve(flags.size());
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    Line line;
    line.head = flag->shorthand != 0 ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                                     : fmt::format("      --{}", flag->name);
    // A `name` in back quotes in the usage names the value in the listing.
    std::string_view varName = flag->typeName();
    line.usage = flag->usage;
    if (const auto open = flag->usage.find('`'); open != std::string::npos) {
      if (const auto close = flag->usage.find('`', open + 1); close != std::string::npos) {
        varName = std::string_view(flag->usage).substr(open + 1, close - open - 1);
        line.usage = flag->usage.substr(0, open) + std::string(varName) + flag->usage.substr(close + 1);
      }
    }
    if (!varName.empty()) {
      line.head += ' ';
      line.head += varName;
    }
    width = std::max(width, line.head.size());
    if (!isZeroDefault(*flag)) {
      line.usage += flag->type == FlagType::String ? " (default " + doubleQuoted(flag->defaultText) + ")"
                                                   : " (default " + flag->defaultText + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  // Usage lines after the first line up under the usage column.
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  for (const Line& line : lines) {
    out += line.head;
    out.append(width + 3 - line.head.size(), ' ');
    for (char c : line.usage) {
      if (c == '\n') {
        out += continuation;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace ferrovane::cmdline
