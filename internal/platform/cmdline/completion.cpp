// Completion scripts generated from the command tree. They complete command
// names and long flags by walking the words typed so far; the program is not
// run while completing.
#include "internal/platform/cmdline/completion.h"
#include "internal/platform/text/text.h"

#include <algorithm>
#include <memory>

namespace ferrovane::cmdline {
namespace {

// Only plain words go into scripts; anything else could change what the
// shell does when it sources them.
bool isPlainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string identifier(std::string_view s) {
  std::string out;
  for (char c : s) out += isPlainWord(std::string_view(&c, 1)) && c != '-' && c != '.' ? c : '_';
  return out;
}

// The first line of a help text, without control characters.
std::string description(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

struct FlagEntry {
  std::string name;
  char shorthand = 0;
  bool takesValue = false;
  std::string usage;
};

struct Node {
  std::string path;                                           // "/project/list"; "" for the root
  std::vector<std::pair<std::string, std::string>> commands;  // name, short text
  std::vector<FlagEntry> flags;                               // shown flags, the inherited ones included
  std::vector<FlagEntry> ownFlags;                            // without the root's persistent flags
};

void collect(Command& cmd, const std::string& path, std::vector<Node>& nodes) {
  // A command not built yet that can list its flags stays unbuilt: writing
  // a script then costs no more than reading the names.
  const bool outlined = cmd.pending() && static_cast<bool>(cmd.outlineFlags);
  if (!outlined) cmd.addDefaultFlags();
  Node node;
  node.path = path;
  std::vector<std::string> seen;
  Command& root = cmd.root();
  const auto addEntry = [&](FlagEntry entry, bool own) {
    if (!isPlainWord(entry.name)) return;
    if (std::find(seen.begin(), seen.end(), entry.name) != seen.end()) return;
    seen.push_back(entry.name);
    if (!isPlainWord(std::string_view(&entry.shorthand, 1))) entry.shorthand = '\0';
    entry.usage = description(entry.usage);
    node.flags.push_back(entry);
    if (own) node.ownFlags.push_back(std::move(entry));
  };
  const auto addFlags = [&](FlagSet& set, bool own) {
    for (const auto& flag : set.all()) {
      if (!flag->hidden) addEntry({flag->name, flag->shorthand, flag->takesValue(), flag->usage}, own);
    }
  };
  if (outlined) {
    auto own = cmd.outlineFlags();
    // -h/--help as addDefaultFlags would add it.
    bool hTaken = std::any_of(own.begin(), own.end(), [](const FlagOutline& f) { return f.shorthand == 'h'; });
    for (Command* c = cmd.parent(); c != nullptr && !hTaken; c = c->parent()) {
      for (const auto& flag : c->persistentFlags().all()) hTaken = hTaken || (!flag->builtin && flag->shorthand == 'h');
    }
    own.push_back({"help", hTaken ? '\0' : 'h', false, "help for " + cmd.name()});
    for (auto& flag : own)
      addEntry({std::move(flag.name), flag.shorthand, flag.takesValue, std::move(flag.usage)}, true);
    for (Command* c = cmd.parent(); c != nullptr; c = c->parent()) addFlags(c->persistentFlags(), c != &root);
    nodes.push_back(std::move(node));
    return;
  }
  addFlags(cmd.flags(), true);
  for (Command* c = &cmd; c != nullptr; c = c->parent()) addFlags(c->persistentFlags(), c != &root);

  std::vector<Command*> children;
  for (const auto& child : cmd.commands()) {
    if ((child->isAvailable() || child->name() == "help") && isPlainWord(child->name())) {
      children.push_back(child.get());
    }
  }
  std::sort(children.begin(), children.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  for (Command* child : children) node.commands.emplace_back(child->name(), description(child->shortText));
  nodes.push_back(std::move(node));
  for (Command* child : children) collect(*child, path + "/" + child->name(), nodes);
}

std::vector<Node> collectTree(Command& root) {
  std::vector<Node> nodes;
  collect(root, "", nodes);
  return nodes;
}

std::string pathPattern(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& node : nodes) {
    if (node.path.empty()) continue;
    if (!out.empty()) out += '|';
    out += node.path;
  }
  return out.empty() ? "/" : out;
}

std::string singleQuotedFish(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string bashCompletion(Command& root) {
  const std::string name = root.name();
  const std::string fn = "_" + identifier(name) + "_complete";
  const auto nodes = collectTree(root);
  std::string out = "# bash completion for " + name + "\n";
  out += fn + "() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" word i words=\"\"\n";
  // A flag's value (--flag value, --flag=value) comes from the program.
  out += "    local flagAt=$((COMP_CWORD - 1))\n";
  out += "    [[ ${COMP_WORDS[flagAt]} == \"=\" && $flagAt -gt 1 ]] && flagAt=$((flagAt - 1))\n";
  out += "    if [[ $flagAt -ge 1 && ${COMP_WORDS[flagAt]} == -?* ]]; then\n";
  out += "        local line directive=\"\" values=()\n";
  out += "        while IFS= read -r line; do\n";
  out += "            case \"$line\" in\n";
  out += "                :*) directive=\"${line#:}\" ;;\n";
  out += "                *) line=\"${line%%$'\\t'*}\"; [[ $line == \"$cur\"* ]] && values+=(\"$line\") ;;\n";
  out += "            esac\n";
  out += "        done < <(\"${COMP_WORDS[0]}\" " + std::string(kCompleteCommand) +
         " \"${COMP_WORDS[@]:1:flagAt}\" \"$cur\" 2>/dev/null)\n";
  out += "        if [[ -n $directive ]]; then\n";
  out += "            COMPREPLY=(\"${values[@]}\")\n";
  out += "            [[ $directive == 4 ]] && compopt +o default 2>/dev/null\n";
  out += "            return 0\n";
  out += "        fi\n";
  out += "    fi\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        word=\"${COMP_WORDS[i]}\"\n";
  out += "        case \"$word\" in -*) continue ;; esac\n";
  out += "        case \"$path/$word\" in\n";
  out += "            " + pathPattern(nodes) + ") path=\"$path/$word\" ;;\n";
  out += "        esac\n";
  out += "    done\n";
  out += "    case \"$path\" in\n";
  for (const Node& node : nodes) {
    std::string words;
    for (const auto& [command, text] : node.commands) words += (words.empty() ? "" : " ") + command;
    for (const auto& flag : node.flags) words += (words.empty() ? "--" : " --") + flag.name;
    out += "        " + (node.path.empty() ? std::string("\"\"") : node.path) + ") words=\"" + words + "\" ;;\n";
  }
  out += "    esac\n";
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + name + "\n";
  return out;
}

std::string zshCompletion(Command& root, bool descriptions) {
  const std::string name = root.name();
  const std::string fn = "_" + identifier(name);
  const auto nodes = collectTree(root);
  const auto entry = [&](std::string_view word, std::string_view text) {
    return text::shellSingleQuoted(descriptions && !text.empty() ? std::string(word) + ":" + std::string(text)
                                                                 : std::string(word));
  };
  std::string out = "#compdef " + name + "\n\n";
  out += fn + "() {\n";
  out += "    local path_=\"\" word i\n";
  out += "    local -a commands flags\n";
  // A flag's value (--flag value, --flag=value) comes from the program.
  out += "    if [[ ${words[CURRENT-1]} == -?* || ${words[CURRENT]} == --*=* ]]; then\n";
  out += "        local line directive=\"\"\n";
  out += "        local -a values\n";
  out += "        for line in \"${(@f)$(${words[1]} " + std::string(kCompleteCommand) +
         " \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\"; do\n";
  out += "            case \"$line\" in\n";
  out += "                (:*) directive=\"${line#:}\" ;;\n";
  out += descriptions ? "                (*$'\\t'*) values+=(\"${${line%%$'\\t'*}//:/\\\\:}:${line#*$'\\t'}\") ;;\n"
                      : "                (*$'\\t'*) values+=(\"${${line%%$'\\t'*}//:/\\\\:}\") ;;\n";
  out += "                (?*) values+=(\"${line//:/\\\\:}\") ;;\n";
  out += "            esac\n";
  out += "        done\n";
  out += "        if [[ -n $directive ]]; then\n";
  out += "            if (( ${#values} )); then\n";
  out += "                _describe -t values 'value' values\n";
  out += "            elif [[ $directive != 4 ]]; then\n";
  out += "                _files\n";
  out += "            fi\n";
  out += "            return\n";
  out += "        fi\n";
  out += "    fi\n";
  out += "    for ((i = 2; i < CURRENT; i++)); do\n";
  out += "        word=\"${words[i]}\"\n";
  out += "        [[ $word == -* ]] && continue\n";
  out += "        case \"$path_/$word\" in\n";
  out += "            (" + pathPattern(nodes) + ") path_=\"$path_/$word\" ;;\n";
  out += "        esac\n";
  out += "    done\n";
  out += "    case \"$path_\" in\n";
  for (const Node& node : nodes) {
    out += "        (" + (node.path.empty() ? std::string("\"\"") : node.path) + ")\n";
    out += "            commands=(";
    for (std::size_t i = 0; i < node.commands.size(); ++i) {
      out += (i ? " " : "") + entry(node.commands[i].first, node.commands[i].second);
    }
    out += ")\n            flags=(";
    for (std::size_t i = 0; i < node.flags.size(); ++i) {
      out += (i ? " " : "") + entry("--" + node.flags[i].name, node.flags[i].usage);
    }
    out += ") ;;\n";
  }
  out += "    esac\n";
  out += "    if [[ ${words[CURRENT]} == -* ]]; then\n";
  out += "        _describe -t flags 'flag' flags\n";
  out += "    else\n";
  out += "        _describe -t commands 'command' commands\n";
  out += "    fi\n";
  out += "}\n\n";
  out += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  out += "    " + fn + " \"$@\"\n";
  out += "else\n";
  out += "    compdef " + fn + " " + name + "\n";
  out += "fi\n";
  return out;
}

std::string fishCompletion(Command& root, bool descriptions) {
  const std::string name = root.name();
  const std::string prefix = "__" + identifier(name);
  const auto nodes = collectTree(root);
  std::string out = "# fish completion for " + name + "\n";
  out += "set -g " + prefix + "_paths";
  for (const Node& node : nodes) {
    if (!node.path.empty()) out += " " + node.path;
  }
  out += "\n\n";
  out += "function " + prefix + "_path\n";
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -e tokens[1]\n";
  out += "    set -l path \"\"\n";
  out += "    for word in $tokens\n";
  out += "        string match -q -- '-*' $word; and continue\n";
  out += "        contains -- \"$path/$word\" $" + prefix + "_paths; and set path \"$path/$word\"\n";
  out += "    end\n";
  out += "    echo \"$path\"\n";
  out += "end\n\n";
  out += "function " + prefix + "_at\n";
  out += "    set -l path (" + prefix + "_path)\n";
  out += "    test \"$path\" = \"$argv[1]\"\n";
  out += "end\n\n";
  // A flag's value comes from the program; file names only when it says
  // the value may be one and knows no values.
  out += "function " + prefix + "_values\n";
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l current (commandline -ct)\n";
  out += "    if string match -q -- '--*=*' \"$current\"\n";
  out += "        set -a tokens (string split -m 1 -- = \"$current\")\n";
  out += "    else\n";
  out += "        set -a tokens \"$current\"\n";
  out += "    end\n";
  out += "    set -l program $tokens[1]\n";
  out += "    set -e tokens[1]\n";
  out += "    set -l values\n";
  out += "    set -l directive\n";
  out += "    for line in ($program " + std::string(kCompleteCommand) + " $tokens 2>/dev/null)\n";
  out += "        if string match -q -- ':*' $line\n";
  out += "            set directive $line\n";
  out += "        else\n";
  out += "            set -a values $line\n";
  out += "        end\n";
  out += "    end\n";
  out += "    if set -q values[1]\n";
  out += "        printf '%s\\n' $values\n";
  out += "    else if test \"$directive\" = ':0'\n";
  out += "        __fish_complete_path $tokens[-1]\n";
  out += "    end\n";
  out += "end\n\n";
  out += "complete -c " + name + " -f\n";
  const auto describe = [&](std::string_view text) {
    return descriptions && !text.empty() ? " -d " + singleQuotedFish(text) : std::string();
  };
  const auto flagLine = [&](const FlagEntry& flag, std::string_view condition) {
    std::string line = "complete -c " + name;
    if (!condition.empty()) line += " -n " + std::string(condition);
    if (flag.shorthand != 0) line += std::string(" -s ") + flag.shorthand;
    line += " -l " + flag.name;
    if (flag.takesValue) line += " -r -f -a " + singleQuotedFish("(" + prefix + "_values)");
    return line + describe(flag.usage) + "\n";
  };
  // The root's persistent flags apply everywhere.
  for (const auto& flag : root.persistentFlags().all()) {
    if (flag->hidden || !isPlainWord(flag->name)) continue;
    FlagEntry entry{flag->name, isPlainWord(std::string_view(&flag->shorthand, 1)) ? flag->shorthand : '\0',
                    flag->takesValue(), description(flag->usage)};
    out += flagLine(entry, "");
  }
  for (const Node& node : nodes) {
    const std::string condition = singleQuotedFish(prefix + "_at \"" + node.path + "\"");
    for (const auto& [command, text] : node.commands) {
      out += "complete -c " + name + " -n " + condition + " -a " + command + describe(text) + "\n";
    }
    for (const auto& flag : node.ownFlags) out += flagLine(flag, condition);
  }
  return out;
}

std::unique_ptr<Command> newCompletionCommand(std::string_view rootName) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.\n",
                  rootName));
  completion->args = noArgs();

  struct Shell {
    const char* name;
    const char* howTo;
  };
  const std::string root(rootName);
  const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"zsh",
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"fish",
       "To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
  };
  for (const Shell& shell : shells) {
    const std::string shellName = shell.name;
    auto sub = std::make_unique<Command>(shellName, "Generate the autocompletion script for " + shellName,
                                         "Generate the autocompletion script for the " + shellName + " shell.\n\n" +
                                             fmt::format(fmt::runtime(shell.howTo), root));
    sub->args = noArgs();
    sub->disableFlagsInUseLine = true;
    auto noDescriptions = std::make_shared<bool>(false);
    if (shellName != "bash") {
      sub->flags().addBool("no-descriptions", 0, noDescriptions.get(), false, "disable completion descriptions");
    }
    sub->run = [shellName, noDescriptions](Command& cmd, const Args&) -> Error {
      Command& treeRoot = cmd.root();
      std::string written;
      std::string_view script;
      if (const CompletionScripts* scripts = treeRoot.completionScripts) {
        script = shellName == "bash"  ? scripts->bash
                 : shellName == "zsh" ? (*noDescriptions ? scripts->zshWithoutDescriptions : scripts->zsh)
                                      : (*noDescriptions ? scripts->fishWithoutDescriptions : scripts->fish);
      } else {
        written = shellName == "bash"  ? bashCompletion(treeRoot)
                  : shellName == "zsh" ? zshCompletion(treeRoot, !*noDescriptions)
                                       : fishCompletion(treeRoot, !*noDescriptions);
        script = written;
      }
      if (Error err = cmd.outStream().write(script)) return Error(std::make_shared<OutputError>(err));
      return {};
    };
    completion->add(std::move(sub));
  }
  return completion;
}

namespace {

// Values go to shells that may treat other characters specially.
bool isSafeValue(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.,+/@%=").find(c) != std::string_view::npos;
  });
}

// One line of at most 80 bytes (cut at a character boundary), no tabs.
std::string candidateDescription(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\t', ' ');
  std::string out = description(line);
  if (out.size() > 80) {
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// The flag named by a word ("--name" or "-n"), of the flags `cmd` parses.
Flag* flagOfWord(Command& cmd, std::string_view word) {
  if (word.starts_with("--") && word.size() > 2) return cmd.findFlag(word.substr(2));
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    for (FlagSet* set : cmd.flagSets()) {
      if (Flag* flag = set->lookupShort(word[1])) return flag;
    }
  }
  return nullptr;
}

void completeValue(Command& self, const Args& words) {
  if (words.empty()) return;
  Args line(words.begin(), words.end() - 1);
  std::string_view current = words.back();
  std::string flagWord;
  std::string shownPrefix;  // put back in front of every value
  if (current.starts_with("--") && current.find('=') != std::string_view::npos) {
    flagWord = std::string(current.substr(0, current.find('=')));
    shownPrefix = flagWord + "=";
    current.remove_prefix(shownPrefix.size());
  } else if (!line.empty() && line.back().starts_with('-') && line.back() != "--" &&
             line.back().find('=') == std::string::npos) {
    flagWord = line.back();
    line.pop_back();
  } else {
    return;
  }
  if (std::find(line.begin(), line.end(), "--") != line.end()) return;

  Args rest;
  auto found = self.root().find(line, rest);
  if (!found) return;
  Command& cmd = **found;
  cmd.addDefaultFlags();
  Flag* flag = flagOfWord(cmd, flagWord);
  if (flag == nullptr || !flag->takesValue()) return;
  // The other flags of the line, so the values can depend on them; a line
  // still being typed may not parse to its end.
  Args positional;
  (void)parseFlags(cmd.flagSets(), rest, positional);

  FlagValues values;
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->valueCompleter) {
      values = c->valueCompleter(cmd, *flag, current);
      break;
    }
  }
  std::string out;
  for (const auto& candidate : values.candidates) {
    if (!isSafeValue(candidate.value) || !candidate.value.starts_with(current)) continue;
    out += shownPrefix + candidate.value;
    if (std::string text = candidateDescription(candidate.description); !text.empty()) out += "\t" + text;
    out += '\n';
  }
  out += values.noFiles ? ":4\n" : ":0\n";
  (void)self.outStream().write(out);
}

}  // namespace

std::unique_ptr<Command> newCompleteCommand() {
  auto complete = std::make_unique<Command>(std::string(kCompleteCommand) + " [words]",
                                            "Complete the value of a flag (for the completion scripts)");
  complete->hidden = true;
  complete->disableFlagParsing = true;
  complete->run = [](Command& cmd, const Args& words) -> Error {
    completeValue(cmd, words);
    return {};
  };
  return complete;
}

}  // namespace ferrovane::cmdline
