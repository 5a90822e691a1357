// Writes the manual pages of section 1 from the command tree of this build:
// ferrovane(1) (global options, the fixed commands, the groups, environment,
// exit status), ferrovane-<group>(1) for every command group, and
// ferrovane-devserver(1) from the development server's usage text.
//   manpages <version> <output folder>
// Earlier pages in the folder are removed first, so a group that left the
// catalog leaves no page behind.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/exit_codes.h"
#include "internal/devserver/options.h"
#include "internal/platform/cmdline/completion.h"
#include "internal/platform/cmdline/manpage.h"

namespace {

using namespace ferrovane;
using namespace ferrovane::cmdline;
namespace fs = std::filesystem;

// The runnable commands at and below `cmd`, each level in name order.
void runnableBelow(Command& cmd, std::vector<Command*>& found) {
  if (cmd.run) found.push_back(&cmd);
  std::vector<Command*> children;
  for (const auto& child : cmd.commands()) {
    if (child->isAvailable()) children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  for (Command* child : children) runnableBelow(*child, found);
}

bool isGroup(Command& cmd) { return !cmd.run && cmd.name() != "completion"; }

std::vector<const Flag*> visibleFlags(FlagSet& set) {
  std::vector<const Flag*> flags;
  for (const auto& flag : set.all()) flags.push_back(flag.get());
  return flags;
}

std::string definitionList(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [term, text] : entries) out += ".TP\n\\fB" + roffInline(term) + "\\fR\n" + roffText(text);
  return out;
}

const std::vector<std::pair<std::string, std::string>> kEnvironment = {
    {"FERROVANE_URL", "Server URL, when --url is not given (before the configuration file)."},
    {"FERROVANE_TOKEN", "API token, when --token is not given (before the stored token)."},
    {"FERROVANE_CONFIG", "Path of the configuration file."},
    {"FERROVANE_ALLOW_HTTP", "1 allows a server URL with http, which sends the API token in clear text."},
    {"FERROVANE_NO_VERSION_CHECK", "Set: no notice when the server is newer than this command line."},
    {"GITHUB_STEP_SUMMARY", "The job summary file of GitHub Actions, written by the run gate when set."},
};

std::string exitStatus() {
  using namespace ferrovane::cli;
  const std::vector<std::pair<int, std::string>> codes = {
      {exitOK, "Success."},
      {exitFailure, "A failure of the command line itself, or an unexpected answer."},
      {exitUsage, "A wrong command line."},
      {exitNotLoggedIn, "Not signed in, or the server refused the token (HTTP 401)."},
      {exitForbidden, "Access denied (HTTP 403)."},
      {exitNotFound, "Not found (HTTP 404)."},
      {exitConflict, "Conflict (HTTP 409)."},
      {exitInvalid, "Invalid input (HTTP 400, 413, 422)."},
      {exitRateLimited, "Rate limited (HTTP 429)."},
      {exitServerError, "Server error (HTTP 5xx)."},
      {exitNotConfirmed, "A destructive or costly operation was not confirmed."},
      {exitUnreachable, "Server unreachable, redirect refused or answer unreadable."},
      {exitVerdictFail, "The followed run failed its thresholds."},
      {exitInconclusive, "The followed run's verdict is inconclusive."},
      {exitNoVerdict, "The followed run finished without thresholds."},
      {exitStopped, "The followed run was stopped."},
      {exitTechnicalFailure, "The followed run failed for technical reasons."},
      {exitTimeout, "Following the run timed out."},
      {exitPreflightNotPassed, "The preflight did not pass."},
      {exitInterrupted, "Interrupted."},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [code, text] : codes) entries.emplace_back(std::to_string(code), text);
  return definitionList(entries);
}

ManPage mainPage(Command& root, const std::string& source, const std::vector<Command*>& groups) {
  ManPage page{.name = "ferrovane", .source = source, .manual = "User Commands", .summary = root.shortText};
  page.sections.emplace_back("SYNOPSIS",
                             "\\fBferrovane\\fR [\\fIglobal options\\fR] \\fIcommand\\fR [\\fIoptions\\fR]\n");
  page.sections.emplace_back("DESCRIPTION", roffText(root.longText));
  std::vector<const Flag*> global = visibleFlags(root.persistentFlags());
  for (const Flag* flag : visibleFlags(root.flags())) global.push_back(flag);
  page.sections.emplace_back("GLOBAL OPTIONS", roffFlags(global));

  std::string commands;
  for (const auto& child : root.commands()) {
    if (!child->isAvailable() || isGroup(*child)) continue;
    std::vector<Command*> runnable;
    runnableBelow(*child, runnable);
    for (Command* cmd : runnable) commands += roffCommand(*cmd);
  }
  page.sections.emplace_back("COMMANDS", commands);

  std::vector<std::pair<std::string, std::string>> entries;
  for (Command* group : groups) {
    entries.emplace_back(group->name(), group->shortText + ": see ferrovane-" + group->name() + "(1).");
  }
  page.sections.emplace_back(
      "COMMAND GROUPS",
      roffText("Every operation of the platform is a command of its domain's group.") + definitionList(entries));
  page.sections.emplace_back("ENVIRONMENT", definitionList(kEnvironment));
  page.sections.emplace_back(
      "FILES", definitionList({{"~/.config/ferrovane/config.json",
                                "The configuration file (in $XDG_CONFIG_HOME/ferrovane when that is set): the "
                                "server URL and where the API token is kept."}}));
  page.sections.emplace_back("EXIT STATUS", exitStatus());
  page.sections.emplace_back("SEE ALSO", roffText("ferrovane-devserver(1), and the page of each group: "
                                                  "ferrovane-<group>(1)."));
  return page;
}

ManPage groupPage(Command& group, const std::string& source) {
  ManPage page{
      .name = "ferrovane-" + group.name(), .source = source, .manual = "User Commands", .summary = group.shortText};
  page.sections.emplace_back("SYNOPSIS",
                             "\\fB" + roffInline(group.commandPath()) + "\\fR \\fIcommand\\fR [\\fIoptions\\fR]\n");
  page.sections.emplace_back("DESCRIPTION", roffText(group.longText.empty() ? group.shortText : group.longText));
  std::vector<Command*> runnable;
  for (const auto& child : group.commands()) {
    if (child->isAvailable()) runnableBelow(*child, runnable);
  }
  std::sort(runnable.begin(), runnable.end(),
            [](Command* a, Command* b) { return a->commandPath() < b->commandPath(); });
  std::string commands;
  for (Command* cmd : runnable) commands += roffCommand(*cmd);
  page.sections.emplace_back("COMMANDS", commands);
  page.sections.emplace_back("SEE ALSO", roffText("ferrovane(1): the global options, environment and exit status."));
  return page;
}

// The development server's page from its usage text: the paragraph after the
// usage line describes it; each line "  --flag ARG   text" starts an option,
// deeper indented lines continue its text.
ManPage devserverPage(std::string_view usage, const std::string& source) {
  ManPage page{.name = "ferrovane-devserver",
               .source = source,
               .manual = "User Commands",
               .summary = "local stand-in for the Ferrovane platform"};
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= usage.size();) {
    auto end = usage.find('\n', at);
    if (end == std::string_view::npos) end = usage.size();
    lines.emplace_back(usage.substr(at, end - at));
    at = end + 1;
  }
  std::string description;
  std::vector<std::pair<std::string, std::string>> options;
  bool inOptions = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Usage:")) continue;
    if (line == "Options:") {
      inOptions = true;
      continue;
    }
    if (!inOptions) {
      if (!line.empty()) description += (description.empty() ? "" : "\n") + line;
      continue;
    }
    auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    if (first <= 2 && line[first] == '-') {
      auto gap = line.find("  ", first);
      std::string term = line.substr(first, gap == std::string::npos ? std::string::npos : gap - first);
      std::string text;
      if (gap != std::string::npos) {
        auto start = line.find_first_not_of(' ', gap);
        if (start != std::string::npos) text = line.substr(start);
      }
      options.emplace_back(term, text);
    } else if (!options.empty()) {
      options.back().second += " " + line.substr(first);
    }
  }
  page.sections.emplace_back("SYNOPSIS", "\\fBferrovane\\-devserver\\fR [\\fIoptions\\fR]\n");
  page.sections.emplace_back("DESCRIPTION", roffText(description));
  page.sections.emplace_back("OPTIONS", definitionList(options));
  page.sections.emplace_back("SEE ALSO", roffText("ferrovane(1)"));
  return page;
}

bool write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "manpages: cannot write %s\n", file.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: manpages <version> <output folder>\n");
    return 2;
  }
  const std::string version = argv[1];
  const fs::path folder = argv[2];
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".1") fs::remove(entry.path(), ec);
  }

  cli::Env env;
  env.Version = version;
  env.Catalog = embedded::catalog();
  cli::app application(env, Context::background());
  auto root = application.root();
  if (!root) {
    std::fprintf(stderr, "manpages: %s\n", root.error().text().c_str());
    return 1;
  }
  Command& tree = **root;
  tree.addDefaultFlags();
  tree.add(newCompletionCommand(tree.name()));

  const std::string source = "ferrovane " + version;
  std::vector<Command*> groups;
  for (const auto& child : tree.commands()) {
    if (child->isAvailable() && isGroup(*child)) groups.push_back(child.get());
  }
  std::sort(groups.begin(), groups.end(), [](Command* a, Command* b) { return a->name() < b->name(); });

  bool ok = write(folder / "ferrovane.1", renderManPage(mainPage(tree, source, groups)));
  for (Command* group : groups) {
    ok = write(folder / ("ferrovane-" + group->name() + ".1"), renderManPage(groupPage(*group, source))) && ok;
  }
  ok = write(folder / "ferrovane-devserver.1", renderManPage(devserverPage(devserver::kUsage, source))) && ok;
  return ok ? 0 : 1;
}
