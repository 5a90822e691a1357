// Our command framework: a small command tree with a GNU-style flag parser.
//
// Commands are plain structs. A command may leave its children, flags and long
// text to a builder that runs when the command is first reached, so a large
// tree costs only what the arguments touch. `execute` finds the command from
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
#include "internal/platform/cmdline/flagset.h"

namespace ferrovane::cmdline {

class Command;
struct CompletionScripts;

using Action = std::function<Error(Command& cmd, const Args& args)>;
using ArgsValidator = std::function<Error(Command& cmd, const Args& args)>;
using FlagErrorFunc = std::function<Error(Command& cmd, Error err)>;

// What completion shows of a flag without the flag itself.
struct FlagOutline {
  std::string name;
  char shorthand = 0;
  bool takesValue = false;
  std::string usage;
};

// The values offered for a flag's value.
struct CompletionCandidate {
  std::string value;
  std::string description;  // may be empty
};
struct FlagValues {
  std::vector<CompletionCandidate> candidates;
  // The value is never a file name, so the shell offers no files either.
  bool noFiles = false;
};
// Values for `flag` of `cmd`, whose other flags on the line are parsed.
// Must not print, and must return soon: a shell waits for it.
using ValueCompleter = std::function<FlagValues(Command& cmd, const Flag& flag, std::string_view toComplete)>;

// Argument validators. `noArgs` refuses any word with `unknownCommandError`
// (so a group using it suggests its children); the others say how many
// words they accept and received ("accepts 1 arg(s), received 0").
ArgsValidator noArgs();
ArgsValidator exactArgs(int n);
ArgsValidator rangeArgs(int min, int max);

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
  // Offers values for flags; inherited like flagErrorFunc.
  ValueCompleter valueCompleter;
  // Root only: the completion scripts of this very tree, written beforehand
  // (by the build); `completion` prints them instead of walking the tree.
  const CompletionScripts* completionScripts = nullptr;
  // For a command built on demand: its own flags as the builder declares
  // them, in order, so completion scripts need not build it. The framework's
  // -h/--help is not among them.
  std::function<std::vector<FlagOutline>()> outlineFlags;
  bool hidden = false;
  // Leaves " [flags]" out of the usage line.
  bool disableFlagsInUseLine = false;
  // The action gets every word after the command, flags unparsed.
  bool disableFlagParsing = false;

  // Standard output; descendants use the root's.
  Writer* out = nullptr;

  Command() = default;
  Command(std::string use_, std::string short_, std::string long_ = {})
      : use(std::move(use_)), shortText(std::move(short_)), longText(std::move(long_)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Runs `build` once, when the command is first reached: before its
  // children, flags or help are looked at. Until then the command counts as
  // available (the builder promises an action or a shown child) and as no
  // help topic; its use and short text must be set already.
  void buildOnDemand(std::function<void(Command&)> build) { pending_ = std::move(build); }

  FlagSet& flags() {
    ready();
    return localFlags_;
  }
  FlagSet& persistentFlags() {
    ready();
    return persistentFlags_;
  }

  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const {
    ready();
    return children_;
  }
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
  // this root command; adds the `help`, `completion` and hidden `__complete`
  // commands to the root when it has none of that name. A tree is meant to be executed once.
  Error execute(const Context& ctx, const Args& arguments);

  // Adds -h/--help (and --version/-v on a root with a version) when absent.
  void addDefaultFlags();
  // The flag sets this command parses: local, own persistent, ancestors' persistent.
  std::vector<FlagSet*> flagSets();

  // Whether the builder has not run yet.
  bool pending() const { return static_cast<bool>(pending_); }

 private:
  // Runs the pending builder, if any.
  void ready() const;
  Error executeFound(const Args& arguments);
  Command* child(std::string_view name) const;
  std::vector<const Flag*> localFlagsForHelp();
  std::vector<const Flag*> inheritedFlagsForHelp();
  bool hasAvailableSubCommands() const;
  bool isHelpTopic() const;

  mutable std::function<void(Command&)> pending_;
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
