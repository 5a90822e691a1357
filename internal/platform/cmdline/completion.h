// The `completion` command: shell completion scripts for the command tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/cmdline/command.h"

namespace ferrovane::cmdline {

// `completion bash|zsh|fish`, each writing its script to the output stream.
std::unique_ptr<Command> newCompletionCommand(std::string_view rootName);

// Scripts that complete the commands and flags of the tree below `root`.
// Descriptions (short texts, flag usages) are left out when `descriptions`
// is false.
std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root, bool descriptions);
std::string fishCompletion(Command& root, bool descriptions);

}  // namespace ferrovane::cmdline
