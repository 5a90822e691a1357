// Building the whole command tree happens at every start, so it must stay
// far below a millisecond: 70 groups, 367 commands, ~1,600 flags.
#include <benchmark/benchmark.h>

#include <deque>

#include "internal/platform/cmdline/command.h"

namespace ferrovane::cmdline {
namespace {

struct Globals {
  std::string url, token, output;
  bool yes = false;
};

struct OperationValues {
  std::string text[3];
  std::int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::string inputJson, inputFile;
};

struct Tree {
  Globals globals;
  std::deque<OperationValues> values;
  std::unique_ptr<Command> root;
};

constexpr int kGroups = 70;
constexpr int kCommands = 367;

std::unique_ptr<Tree> buildTree() {
  auto tree = std::make_unique<Tree>();
  auto root = std::make_unique<Command>(
      "ferrovane", "Ferrovane command line (ferrovane): every operation of the platform",
      "Ferrovane command line. Sign in once, then run 'ferrovane <domain> <operation> --help'.\n"
      "Environment: FERROVANE_URL, FERROVANE_TOKEN and FERROVANE_CONFIG override the file.");
  root->version = "v5.1.1";
  auto& global = root->persistentFlags();
  global.addString("url", 0, &tree->globals.url, "", "Server URL, for a self-hosted server");
  global.addString("token", 0, &tree->globals.token, "", "API token").hidden = true;
  global.addString("output", 'o', &tree->globals.output, "table", "Output format: table or json");
  global.addBool("yes", 'y', &tree->globals.yes, false, "Confirm destructive and costly operations without asking");
  root->persistentPreRun = [](Command&, const Args&) { return Error{}; };
  root->flagErrorFunc = [](Command&, Error err) { return err; };

  const Action action = [](Command& cmd, const Args&) {
    benchmark::DoNotOptimize(cmd.flagChanged("name"));
    return Error{};
  };
  int made = 0;
  for (int g = 0; g < kGroups; ++g) {
    const std::string domain = "domain-" + std::to_string(g);
    auto group = std::make_unique<Command>(domain, "Operations of the " + domain + " domain");
    group->args = noArgs();
    const int count = kCommands / kGroups + (g < kCommands % kGroups ? 1 : 0);
    for (int c = 0; c < count; ++c, ++made) {
      auto& v = tree->values.emplace_back();
      const std::string op = "operation-" + std::to_string(c);
      auto cmd = std::make_unique<Command>(
          op, "Summary of " + op,
          "Summary of " + op + ".\n\nOperation " + domain + "." + op + " (read, permission " + domain + ".read).");
      cmd->args = noArgs();
      cmd->run = action;
      auto& flags = cmd->flags();
      flags.addString("name", 0, &v.text[0], "", "Name of the item (required)");
      flags.addString("project-id", 0, &v.text[1], "", "Project id (uuid)");
      if (made % 2 == 0) flags.addInt64("limit", 0, &v.number, 0, "Most items to return (default 50)");
      if (made % 3 == 0) flags.addBool("archived", 0, &v.flag, false, "Include archived items");
      if (made % 5 == 0)
        flags.addStringList("tags", 0, &v.list, {}, "Tags (repeat the flag or separate values with commas)");
      flags.addString("input-json", 0, &v.inputJson, "",
                      "Input as a JSON object ('-' reads stdin); flags override its fields");
      flags.addString("input-file", 0, &v.inputFile, "", "Input from a JSON file ('-' reads stdin)");
      group->add(std::move(cmd));
    }
    root->add(std::move(group));
  }
  tree->root = std::move(root);
  return tree;
}

void BM_BuildTree(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = buildTree();
    benchmark::DoNotOptimize(tree.get());
  }
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMicrosecond);

void BM_BuildAndExecute(benchmark::State& state) {
  const Args args{"-o", "json", "domain-42", "operation-3", "--name", "x", "--limit=5", "--tags", "a,\"b,c\"", "--yes"};
  for (auto _ : state) {
    auto tree = buildTree();
    Error err = tree->root->execute(Context::background(), args);
    if (err) state.SkipWithError(err.text().c_str());
  }
}
BENCHMARK(BM_BuildAndExecute)->Unit(benchmark::kMicrosecond);

void BM_RootHelp(benchmark::State& state) {
  auto tree = buildTree();
  for (auto _ : state) benchmark::DoNotOptimize(tree->root->helpText());
}
BENCHMARK(BM_RootHelp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ferrovane::cmdline
