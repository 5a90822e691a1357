// Our command framework: a small command tree with a pflag-style parser.
//
// Commands are plain structs built at start. `execute` finds the command from
// the leading words, parses its flags, and runs help, --version, argument
// validation, the root's persistent pre-run hook and the action, in that
// order. It prints nothing on failure: every failure comes back as an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cmdline {

class Command;

using Args = std::vector<std::string>;
using Action = std::function<Error(Command& cmd, const Args& args)>;
using ArgsValidator = std::function<Error(Command& cmd, const Args& args)>;
using FlagErrorFunc = std::function<Error(Command& cmd, Error err)>;

// Argument validators. `noArgs` refuses any word with `unknownCommandError`
// (so a group using it suggests its children); the others use cobra's texts
// ("accepts 1 arg(s), received 0").
ArgsValidator noArgs();
ArgsValidator exactArgs(int n);
ArgsValidator rangeArgs(int min, int max);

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
  Flag& addDuration(std::string name, char shorthand, std::chrono::nanoseconds* target,
                    std::chrono::nanoseconds def, std::string usage);
  Flag& addStringList(std::string name, char shorthand, std::vector<std::string>* target,
                      std::vector<std::string> def, std::string usage);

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
// first set that knows a name wins), with pflag's conventions: --name value,
// --name=value, -n value, -nvalue, -n=value, combined boolean shorthands,
// "--" ends the flags. Words that are no flags go to `positional`. Errors
// carry pflag's texts ("unknown flag: --x", "flag needs an argument: --url").
Error parseFlags(std::span<FlagSet* const> sets, const Args& arguments, Args& positional);

// pflag's flag listing: one line per visible flag, the usage column aligned,
// defaults that are not the zero value appended.
std::string flagUsages(std::span<const Flag* const> flags);

// The text in double quotes with Go's escapes (fmt's %q): every code point
// that is not printable (controls, spaces other than the blank, format and
// bidi controls, invalid bytes) is escaped.
std::string goQuote(std::string_view text);

class Command {
 public:
  // "name [argument pattern]"; the first word is the command's name.
  std::string use;
  std::string shortText;
  std::string longText;
  // Root only: switches on --version/-v.
  std::string version;
  ArgsValidator args;  // empty: any arguments
  Action run;          // empty: a group, which shows its help
  // Root only: runs before every action.
  Action persistentPreRun;
  // Inherited by every descendant that has none of its own.
  FlagErrorFunc flagErrorFunc;
  bool hidden = false;
  // Leaves " [flags]" out of the usage line.
  bool disableFlagsInUseLine = false;

  // Streams; descendants use the root's.
  Reader* in = nullptr;
  Writer* out = nullptr;
  Writer* err = nullptr;

  Command() = default;
  Command(std::string use_, std::string short_, std::string long_ = {})
      : use(std::move(use_)), shortText(std::move(short_)), longText(std::move(long_)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  FlagSet& flags() { return localFlags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }

  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  Command& root();

  std::string name() const;
  // Names from the root down, separated by blanks ("ferrovane project list").
  std::string commandPath() const;

  // Looks the flag up in this command's local, its own persistent and its
  // ancestors' persistent flags.
  Flag* findFlag(std::string_view name);
  // Whether the flag was set on the command line.
  bool flagChanged(std::string_view name);

  // The context of the running execution.
  const Context& context() const;
  Writer& outStream();
  Writer& errStream();
  Reader* inStream();

  // The help page: long (or short) text, then the usage text.
  std::string helpText();
  // Usage, Available Commands, Flags, Global Flags and the closing hint.
  std::string usageText();
  // "<command path> <argument pattern> [flags]".
  std::string useLine() const;
  // Shown in help listings: not hidden, and runnable or with a shown child.
  bool isAvailable() const;

  // The command named by the leading words of `arguments` (flags and their
  // values skipped); `rest` gets the arguments without those words. Fails
  // with an unknown-command error when the root, or a group, is given a word
  // that names none of its children.
  Result<Command*> find(const Args& arguments, Args& rest);

  // Runs the command line `arguments` (without the program name) against
  // this root command; adds the `help` and `completion` commands to the root
  // when it has none of that name. A tree is meant to be executed once.
  Error execute(const Context& ctx, const Args& arguments);

  // Adds -h/--help (and --version/-v on a root with a version) when absent.
  void addDefaultFlags();

 private:
  Error executeFound(const Args& arguments);
  Command* child(std::string_view name) const;
  // The flag sets this command parses: local, own persistent, ancestors' persistent.
  std::vector<FlagSet*> flagSets();
  std::vector<const Flag*> localFlagsForHelp();
  std::vector<const Flag*> inheritedFlagsForHelp();
  bool hasAvailableSubCommands() const;
  bool isHelpTopic() const;

  FlagSet localFlags_;
  FlagSet persistentFlags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  const Context* ctx_ = nullptr;
  bool isHelpCommand_ = false;
  bool helpRequested_ = false;
  bool versionRequested_ = false;
};

// A command's own output (a completion script) could not be written: the
// program's failure, not a usage error. Wraps the writer's error.
class OutputError final : public ErrorValue {
 public:
  explicit OutputError(Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return cause_.text(); }
  Error unwrap() const override { return cause_; }

 private:
  Error cause_;
};

// The "unknown command" error of `cmd` for `word`, with suggestions among
// its shown children: `unknown command "x" for "ferrovane project"`.
Error unknownCommandError(Command& cmd, std::string_view word);

// The default `help [command]` command of the root named `rootName`.
std::unique_ptr<Command> newHelpCommand(std::string_view rootName);

}  // namespace ferrovane::cmdline
