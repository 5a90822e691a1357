// The command tree: finding the command, executing it, and its help page
// (the long text, then Usage, Available Commands, Flags, Global Flags and a
// closing hint).
#include "internal/platform/cmdline/command.h"

#include <algorithm>
#include <cctype>

#include "internal/platform/cmdline/completion.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cmdline {
namespace {

using text::trimRight;

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diagonal : 1 + std::min({diagonal, above, row[j - 1]});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Flags known while the command is being found: the framework's own flags
// do not exist yet at that point.
const Flag* findUserFlag(std::span<FlagSet* const> sets, std::string_view name, char shorthand) {
  for (FlagSet* set : sets) {
    for (const auto& flag : set->all()) {
      if (flag->builtin) continue;
      if (shorthand != 0 ? flag->shorthand == shorthand : flag->name == name) return flag.get();
    }
  }
  return nullptr;
}

// Whether `word` is a flag that takes the next word as its value.
bool consumesNext(std::span<FlagSet* const> sets, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  if (word.starts_with("--")) {
    const Flag* flag = findUserFlag(sets, word.substr(2), 0);
    return flag == nullptr || flag->takesValue();
  }
  if (word.size() == 2 && word[0] == '-') {
    const Flag* flag = findUserFlag(sets, {}, word[1]);
    return flag == nullptr || flag->takesValue();
  }
  return false;
}

// The words that are neither flags nor flag values.
std::vector<std::string_view> commandWords(std::span<FlagSet* const> sets, const Args& args) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (consumesNext(sets, word)) {
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!word.empty() && word[0] != '-') words.push_back(word);
  }
  return words;
}

// `args` without the first occurrence of the command word `word`.
Args withoutWord(std::span<FlagSet* const> sets, const Args& args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (consumesNext(sets, s)) {
      ++i;
      continue;
    }
    if (!s.starts_with('-') && s == word) {
      Args out;
      out.reserve(args.size() - 1);
      out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

std::vector<const Flag*> sortedByName(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

bool anyVisible(const std::vector<const Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// In back quotes when the text holds no back quote, control or non-ASCII
// byte; otherwise double-quoted with escapes.
std::string backQuote(std::string_view s) {
  const bool plain = std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '`' || (u < 0x20 && c != '\t') || u == 0x7F || u >= 0x80;
  });
  return plain ? "`" + std::string(s) + "`" : doubleQuoted(s);
}

void writeTo(Writer& out, std::string_view text) {
  // Help has nowhere better to report a failed write: it is ignored.
  (void)out.write(text);
}

constexpr std::size_t kMinNamePadding = 11;

}  // namespace

ArgsValidator noArgs() {
  return [](Command& cmd, const Args& args) -> Error {
    if (!args.empty()) return unknownCommandError(cmd, args[0]);
    return {};
  };
}

ArgsValidator exactArgs(int n) {
  return [n](Command&, const Args& args) -> Error {
    if (args.size() != static_cast<std::size_t>(n)) return errorf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsValidator rangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Error {
    const auto count = static_cast<int>(args.size());
    if (count < min || count > max) {
      return errorf("accepts between {} and {} arg(s), received {}", min, max, count);
    }
    return {};
  };
}

Error unknownCommandError(Command& cmd, std::string_view word) {
  std::string text = fmt::format("unknown command {} for {}", doubleQuoted(word), doubleQuoted(cmd.commandPath()));
  const std::string typed = toLower(word);
  std::string suggestions;
  for (const auto& child : cmd.commands()) {
    if (!child->isAvailable()) continue;
    const std::string name = child->name();
    const std::string lowered = toLower(name);
    if (editDistance(typed, lowered) <= 2 || lowered.starts_with(typed)) suggestions += "\t" + name + "\n";
  }
  if (!suggestions.empty()) text += "\n\nDid you mean this?\n" + suggestions;
  return newError(std::move(text));
}

void Command::ready() const {
  if (!pending_) return;
  auto build = std::move(pending_);
  pending_ = nullptr;
  // Commands live in the tree as non-const objects; const accessors only
  // complete them.
  build(const_cast<Command&>(*this));
}

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::name() const {
  const auto blank = use.find(' ');
  return blank == std::string::npos ? use : use.substr(0, blank);
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

std::vector<FlagSet*> Command::flagSets() {
  ready();
  std::vector<FlagSet*> sets{&localFlags_, &persistentFlags_};
  for (Command* p = parent_; p != nullptr; p = p->parent_) sets.push_back(&p->persistentFlags_);
  return sets;
}

Flag* Command::findFlag(std::string_view flagName) {
  ready();
  if (Flag* flag = localFlags_.lookup(flagName)) return flag;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* flag = c->persistentFlags_.lookup(flagName)) return flag;
  }
  return nullptr;
}

bool Command::flagChanged(std::string_view flagName) {
  const Flag* flag = findFlag(flagName);
  return flag != nullptr && flag->changed;
}

const Context& Command::context() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->ctx_ != nullptr) return *c->ctx_;
  }
  static const Context background = Context::background();
  return background;
}

Writer& Command::outStream() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out != nullptr) return *c->out;
  }
  static FdWriter standardOutput(1);
  return standardOutput;
}

void Command::addDefaultFlags() {
  if (findFlag("help") == nullptr) {
    const auto sets = flagSets();
    const char shorthand = findUserFlag(sets, {}, 'h') == nullptr ? 'h' : 0;
    localFlags_.addBool("help", shorthand, &helpRequested_, false, "help for " + name()).builtin = true;
  }
  if (!version.empty() && findFlag("version") == nullptr) {
    const auto sets = flagSets();
    const char shorthand = findUserFlag(sets, {}, 'v') == nullptr ? 'v' : 0;
    localFlags_.addBool("version", shorthand, &versionRequested_, false, "version for " + name()).builtin = true;
  }
}

Command* Command::child(std::string_view childName) const {
  ready();
  for (const auto& c : children_) {
    const std::string_view childUse = c->use;
    if (childUse.substr(0, childUse.find(' ')) == childName) return c.get();
  }
  return nullptr;
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->isAvailable(); });
}

bool Command::isAvailable() const {
  if (hidden || isHelpCommand_) return false;
  return static_cast<bool>(run) || pending_ || hasAvailableSubCommands();
}

bool Command::isHelpTopic() const {
  if (run || hidden || pending_) return false;
  return std::all_of(children_.begin(), children_.end(), [](const auto& c) { return c->isHelpTopic(); });
}

std::vector<const Flag*> Command::localFlagsForHelp() {
  std::vector<const Flag*> flags;
  for (FlagSet* set : {&localFlags_, &persistentFlags_}) {
    for (const auto& flag : set->all()) {
      const bool seen = std::any_of(flags.begin(), flags.end(), [&](const Flag* f) { return f->name == flag->name; });
      if (!seen) flags.push_back(flag.get());
    }
  }
  return sortedByName(std::move(flags));
}

std::vector<const Flag*> Command::inheritedFlagsForHelp() {
  std::vector<const Flag*> flags;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& flag : p->persistentFlags_.all()) {
      const bool seen = std::any_of(flags.begin(), flags.end(), [&](const Flag* f) { return f->name == flag->name; });
      if (!seen && localFlags_.lookup(flag->name) == nullptr && persistentFlags_.lookup(flag->name) == nullptr) {
        flags.push_back(flag.get());
      }
    }
  }
  return sortedByName(std::move(flags));
}

std::string Command::useLine() const {
  ready();
  std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use : use;
  if (disableFlagsInUseLine || line.find("[flags]") != std::string::npos) return line;
  bool anyFlag = false;
  for (const Command* c = this; c != nullptr && !anyFlag; c = c->parent_) {
    const auto visible = [](const auto& f) { return !f->hidden; };
    anyFlag = std::any_of(c->persistentFlags_.all().begin(), c->persistentFlags_.all().end(), visible) ||
              (c == this && std::any_of(localFlags_.all().begin(), localFlags_.all().end(), visible));
  }
  if (anyFlag) line += " [flags]";
  return line;
}

std::string Command::usageText() {
  ready();
  const std::string path = commandPath();
  const bool subCommands = hasAvailableSubCommands();
  std::string page = "Usage:";
  if (run) page += "\n  " + useLine();
  if (subCommands) page += "\n  " + path + " [command]";

  std::vector<const Command*> sorted;
  sorted.reserve(children_.size());
  std::size_t namePadding = kMinNamePadding;
  std::size_t pathPadding = kMinNamePadding;
  for (const auto& c : children_) {
    sorted.push_back(c.get());
    namePadding = std::max(namePadding, c->name().size());
    pathPadding = std::max(pathPadding, c->commandPath().size());
  }
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });

  if (subCommands) {
    page += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      if (c->isAvailable() || c->name() == "help")
        page += "\n  " + padRight(c->name(), namePadding) + " " + c->shortText;
    }
  }
  if (const auto local = localFlagsForHelp(); anyVisible(local)) {
    page += "\n\nFlags:\n";
    page += trimRight(flagUsages(local));
  }
  if (const auto inherited = inheritedFlagsForHelp(); anyVisible(inherited)) {
    page += "\n\nGlobal Flags:\n";
    page += trimRight(flagUsages(inherited));
  }
  if (std::any_of(sorted.begin(), sorted.end(), [](const Command* c) { return c->isHelpTopic(); })) {
    page += "\n\nAdditional help topics:";
    for (const Command* c : sorted) {
      if (c->isHelpTopic()) page += "\n  " + padRight(c->commandPath(), pathPadding) + " " + c->shortText;
    }
  }
  if (subCommands) page += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  page += '\n';
  return page;
}

std::string Command::helpText() {
  ready();
  addDefaultFlags();
  std::string page;
  const std::string_view text = longText.empty() ? std::string_view(shortText) : std::string_view(longText);
  if (!text.empty()) {
    page += trimRight(text);
    page += "\n\n";
  }
  if (run || !children_.empty()) page += usageText();
  return page;
}

Result<Command*> Command::find(const Args& arguments, Args& rest) {
  Command* current = this;
  Args remaining = arguments;
  while (true) {
    const auto sets = current->flagSets();
    const auto words = commandWords(sets, remaining);
    if (words.empty()) break;
    Command* next = current->child(words[0]);
    if (next == nullptr) break;
    remaining = withoutWord(sets, remaining, words[0]);
    current = next;
  }
  // Without a validator, the root and groups accept only their children's names.
  if (!current->args && !current->children_.empty() && (current->parent_ == nullptr || !current->run)) {
    const auto words = commandWords(current->flagSets(), remaining);
    if (!words.empty()) return fail(unknownCommandError(*current, words[0]));
  }
  rest = std::move(remaining);
  return current;
}

Error Command::executeFound(const Args& arguments) {
  ready();
  Args positional;
  if (disableFlagParsing) {
    positional = arguments;
  } else {
    addDefaultFlags();
    if (Error failure = parseFlags(flagSets(), arguments, positional)) {
      for (Command* c = this; c != nullptr; c = c->parent_) {
        if (c->flagErrorFunc) return c->flagErrorFunc(*this, std::move(failure));
      }
      return failure;
    }
    if (helpRequested_) {
      writeTo(outStream(), helpText());
      return {};
    }
    if (!version.empty() && versionRequested_) {
      writeTo(outStream(), fmt::format("{} version {}\n", name(), version));
      return {};
    }
  }
  if (args) {
    if (Error failure = args(*this, positional)) return failure;
  }
  if (!run) {
    writeTo(outStream(), helpText());
    return {};
  }
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistentPreRun) {
      if (Error failure = c->persistentPreRun(*this, positional)) return failure;
      break;
    }
  }
  return run(*this, positional);
}

Error Command::execute(const Context& ctx, const Args& arguments) {
  if (parent_ != nullptr) return root().execute(ctx, arguments);
  const std::string rootName = name();
  if (child("help") == nullptr) add(newHelpCommand(rootName)).isHelpCommand_ = true;
  if (child("completion") == nullptr) add(newCompletionCommand(rootName));
  if (child(kCompleteCommand) == nullptr) add(newCompleteCommand());

  ctx_ = &ctx;
  struct ResetContext {
    Command* root;
    ~ResetContext() { root->ctx_ = nullptr; }
  } reset{this};

  Args rest;
  auto found = find(arguments, rest);
  if (!found) return found.error();
  return (*found)->executeFound(rest);
}

std::unique_ptr<Command> newHelpCommand(std::string_view rootName) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        fmt::format("Help provides help for any command in the application.\n"
                                                    "Simply type {} help [path to command] for full details.",
                                                    rootName));
  help->run = [](Command& cmd, const Args& args) -> Error {
    Command& root = cmd.root();
    Args rest;
    auto target = root.find(args, rest);
    if (!target) {
      std::string topics;
      for (const auto& arg : args) topics += (topics.empty() ? "" : " ") + backQuote(arg);
      writeTo(cmd.outStream(), "Unknown help topic [" + topics + "]\n");
      root.addDefaultFlags();
      writeTo(root.outStream(), root.usageText());
      return {};
    }
    writeTo((*target)->outStream(), (*target)->helpText());
    return {};
  };
  return help;
}

}  // namespace ferrovane::cmdline
