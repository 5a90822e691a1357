// GNU-style flags: typed flags bound to variables, flag sets,
// the parser of a command line's words and the flag listing of help pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/core/error.h"

namespace ferrovane::cmdline {

using Args = std::vector<std::string>;

enum class FlagType { String, Bool, Int64, Float64, Duration, StringList };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::String;
  std::string usage;
  std::string defaultText;  // the default as shown in help ("" and "false" are not shown)
  bool hidden = false;
  bool changed = false;  // set on the command line
  // Added by the framework (-h/--help, --version): unknown while the command
  // is being looked up, as the first words are matched before they exist.
  bool builtin = false;
  // Where the parsed value goes.
  std::variant<std::string*, bool*, std::int64_t*, double*, std::chrono::nanoseconds*, std::vector<std::string>*>
      target;

  // Parses `value` into the target. A list reads `value` as one CSV record:
  // the first occurrence replaces the default, later ones append.
  Error set(std::string_view value);
  // Type name shown in help: string, int, float, duration, strings (none for bool).
  std::string_view typeName() const;
  // Booleans take no value word ("--yes" alone means true).
  bool takesValue() const { return type != FlagType::Bool; }
};

class FlagSet {
 public:
  // Each adder stores the default into `target` and returns the new flag.
  Flag& addString(std::string name, char shorthand, std::string* target, std::string def, std::string usage);
  Flag& addBool(std::string name, char shorthand, bool* target, bool def, std::string usage);
  Flag& addInt64(std::string name, char shorthand, std::int64_t* target, std::int64_t def, std::string usage);
  Flag& addFloat64(std::string name, char shorthand, double* target, double def, std::string usage);
  Flag& addDuration(std::string name, char shorthand, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                    std::string usage);
  Flag& addStringList(std::string name, char shorthand, std::vector<std::string>* target, std::vector<std::string> def,
                      std::string usage);

  Flag* lookup(std::string_view name);
  const Flag* lookup(std::string_view name) const;
  Flag* lookupShort(char shorthand);
  Error markHidden(std::string_view name);
  // Flags in declaration order.
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Parses `arguments` against the flag sets, searched in the given order (the
// first set that knows a name wins): --name value,
// --name=value, -n value, -nvalue, -n=value, combined boolean shorthands,
// "--" ends the flags. Words that are no flags go to `positional`. Errors
// carry the usual texts ("unknown flag: --x", "flag needs an argument: --url").
Error parseFlags(std::span<FlagSet* const> sets, const Args& arguments, Args& positional);

// The flag listing: one line per visible flag, the usage column aligned,
// defaults that are not the zero value appended.
std::string flagUsages(std::span<const Flag* const> flags);

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, and every other code point that is not printable (controls, spaces
// other than the blank, format and bidi controls) as \xNN, \uNNNN or
// \UNNNNNNNN; an invalid byte as \xNN.
std::string doubleQuoted(std::string_view text);

}  // namespace ferrovane::cmdline
