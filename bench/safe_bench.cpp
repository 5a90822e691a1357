// Sanitising outside text is on every printed line: the clean case must stay a
// single scan without a copy, the dirty case a single pass.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/cli/safe.h"

namespace {

using ferrovane::cli::jsonSafe;
using ferrovane::cli::safeLine;

std::string cleanText(std::size_t n) {
  const std::string unit = "checkout-flow / run 1234 p95=212ms \u00e9t\u00e9 ";
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

std::string dirtyText(std::size_t n) {
  std::string s = cleanText(n);
  for (std::size_t i = 7; i < s.size(); i += 61) s[i] = i % 2 ? '\t' : '\x1b';
  return s;
}

// The clean text moves in and out again: one scan, no allocation.
void BM_SafeLineCleanMoved(benchmark::State& state) {
  std::string text = cleanText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    text = safeLine(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SafeLineCleanMoved)->Arg(64)->Arg(4096)->Arg(1 << 20);

// From a view the result has to be a new string: one scan plus that string.
void BM_SafeLineCleanView(benchmark::State& state) {
  const std::string text = cleanText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(safeLine(std::string_view(text)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SafeLineCleanView)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_SafeLineDirty(benchmark::State& state) {
  const std::string text = dirtyText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(safeLine(std::string_view(text)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SafeLineDirty)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_JSONSafeClean(benchmark::State& state) {
  std::string doc = "{\"name\": \"" + cleanText(static_cast<std::size_t>(state.range(0))) + "\"}";
  for (auto _ : state) {
    doc = jsonSafe(std::move(doc));
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JSONSafeClean)->Arg(4096)->Arg(1 << 20);

}  // namespace
