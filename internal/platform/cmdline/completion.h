// The `completion` command: shell completion scripts for the command tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/cmdline/command.h"

namespace ferrovane::cmdline {

// The scripts bashCompletion, zshCompletion and fishCompletion write for one
// tree, kept as read-only data so printing one is a single write.
struct CompletionScripts {
  std::string_view bash;
  std::string_view zsh, zshWithoutDescriptions;
  std::string_view fish, fishWithoutDescriptions;
};

// `completion bash|zsh|fish`, each writing its script to the output stream.
std::unique_ptr<Command> newCompletionCommand(std::string_view rootName);

// The hidden command the scripts run for a flag's value:
//   <root> __complete <words of the line> <word being completed>
// When the word is the value of a flag (after "--flag" or "-f", or as
// "--flag=..."), it prints the values the root's valueCompleter offers that
// begin with the word, one a line ("value" or "value<TAB>description"), then
// the line ":0" (files may be offered when no value fits) or ":4" (never
// files). Otherwise it prints nothing. It never fails: a shell is waiting.
inline constexpr std::string_view kCompleteCommand = "__complete";
std::unique_ptr<Command> newCompleteCommand();

// Scripts that complete the commands and flags of the tree below `root`.
// Descriptions (short texts, flag usages) are left out when `descriptions`
// is false.
std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root, bool descriptions);
std::string fishCompletion(Command& root, bool descriptions);

}  // namespace ferrovane::cmdline
