// What every start costs: the command tree's groups made from the compiled-in
// tables, and the whole tree as completion reaches it.
#include <benchmark/benchmark.h>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/catalog/catalog_index.h"

namespace ferrovane::cli {
namespace {

app makeApp(StringWriter& out) {
  Env env;
  env.Stdout = &out;
  env.Stderr = &out;
  env.Version = "v5.1.1";
  env.Catalog = embedded::catalog();
  env.Getenv = [](std::string_view) { return std::string(); };
  return app(env, Context::background());
}

void BM_OperationCommands(benchmark::State& state) {
  StringWriter out;
  app a = makeApp(out);
  a.cat = catalogIndex::compiled();
  for (auto _ : state) {
    auto groups = a.operationCommands();
    benchmark::DoNotOptimize(groups.data());
    state.PauseTiming();
    groups.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OperationCommands)->Unit(benchmark::kMicrosecond);

void BM_RootCommand(benchmark::State& state) {
  StringWriter out;
  for (auto _ : state) {
    app a = makeApp(out);
    auto root = a.root();
    benchmark::DoNotOptimize(root->get());
  }
}
BENCHMARK(BM_RootCommand)->Unit(benchmark::kMicrosecond);

// Completion reaches every command of every group.
void BM_CompletionBash(benchmark::State& state) {
  for (auto _ : state) {
    StringWriter out;
    Env env;
    env.Stdout = &out;
    env.Stderr = &out;
    env.Version = "v5.1.1";
    env.Catalog = embedded::catalog();
    benchmark::DoNotOptimize(Run(Context::background(), {"completion", "bash"}, env));
  }
}
BENCHMARK(BM_CompletionBash)->Unit(benchmark::kMicrosecond);

void BM_RunVersion(benchmark::State& state) {
  StringWriter out;
  for (auto _ : state) {
    Env env;
    env.Stdout = &out;
    env.Stderr = &out;
    env.Version = "v5.1.1";
    env.Catalog = embedded::catalog();
    benchmark::DoNotOptimize(Run(Context::background(), {"--version"}, env));
  }
}
BENCHMARK(BM_RunVersion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ferrovane::cli
