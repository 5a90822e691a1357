// The run-time reader of catalog documents (the build reads the compiled-in one).
#include <benchmark/benchmark.h>

#include "api/embedded.h"
#include "internal/cli/catalog/catalog.h"

namespace {

void BM_ParseCompiledCatalog(benchmark::State& state) {
  const std::string_view document = ferrovane::embedded::catalog();
  for (auto _ : state) {
    auto parsed = ferrovane::cli::parseCatalog(document, true);
    if (!parsed) {
      state.SkipWithError(parsed.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed->Operations.data());
    // The program keeps its catalog until it exits: freeing it is not part of the start.
    state.PauseTiming();
    parsed = ferrovane::cli::catalog{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}
BENCHMARK(BM_ParseCompiledCatalog)->Unit(benchmark::kMillisecond);

}  // namespace
