// Parsing and writing a catalog-sized document (about 3 MB).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "internal/platform/json/document.h"
#include "internal/platform/json/json.h"

namespace {

// An operation catalog: an array of operations, each with a nested input
// schema of several typed properties.
std::string catalogDocument(std::size_t targetBytes) {
  std::string out = R"({"version":1,"operations":[)";
  for (int i = 0; out.size() < targetBytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"name":"domain{0}.operation_{0}","tool":true,"aiOnly":false,"summary":"Summary of operation {0}",)"
        R"("description":"Does the thing number {0}.\nIt has <two> lines & an \"escape\" \u00e9.",)"
        R"("scope":"project","http":{{"method":"POST","path":"/api/v1/projects/{{projectId}}/things/{0}"}},)"
        R"("effect":"write","permission":"thing.write","feature":"feature.things","costly":false,)"
        R"("inputSchema":{{"type":"object","required":["projectId","name"],"additionalProperties":false,)"
        R"("properties":{{"projectId":{{"type":"string","format":"uuid","description":"Project id"}},)"
        R"("name":{{"type":"string","minLength":1,"maxLength":200}},)"
        R"("limit":{{"type":"integer","minimum":1,"maximum":1000,"default":50}},)"
        R"("ratio":{{"type":"number","minimum":0.0,"maximum":1.5e3}},)"
        R"("tags":{{"type":"array","items":{{"type":"string"}},"maxItems":20}},)"
        R"("mode":{{"type":"string","enum":["fast","slow","balanced"]}},)"
        R"("options":{{"type":"object","properties":{{"dryRun":{{"type":"boolean"}},)"
        R"("timeoutSeconds":{{"type":"integer","minimum":-1}}}}}}}}}}}})",
        i);
  }
  out += "]}";
  return out;
}

const std::string& document() {
  static const std::string doc = catalogDocument(3 << 20);
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = ferrovane::json::parse(doc);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
    state.PauseTiming();  // freeing the tree is not part of reading it
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonParsePadded(benchmark::State& state) {
  std::string padded = document();
  const std::size_t size = padded.size();
  padded.append(64, '\0');
  for (auto _ : state) {
    auto v = ferrovane::json::parsePadded(std::string_view(padded.data(), size));
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_JsonParsePadded)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  auto v = ferrovane::json::parse(document());
  if (!v) {
    state.SkipWithError(v.error().text().c_str());
    return;
  }
  const bool indent = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ferrovane::json::write(*v, {.indent = indent});
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWrite)->Arg(1)->Arg(0)->ArgNames({"indent"})->Unit(benchmark::kMillisecond);

// A list answer of run rows, compact as a server sends it (about 16 MiB).
const std::string& listAnswer() {
  static const std::string doc = [] {
    std::string out = R"({"items":[)";
    for (int i = 0; out.size() < (16 << 20) - 4096; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"status":"finished","id":"6cad4a26-8d11-6ece-1738-{:012d}","number":{},"name":"checkout nightly {}",)"
          R"("createdAt":"2026-12-01T00:00:07Z","virtualUsers":250,"p95Ms":431.7,"tags":["nightly","eu"],)"
          R"("verdict":"passed"}})",
          i, 1000 + i, i);
    }
    out += R"(],"nextCursor":"c2Vjb25k"})";
    return out;
  }();
  return doc;
}

// The answer path before: a value tree of owned strings, then one text.
void BM_AnswerValueTree(benchmark::State& state) {
  const std::string& doc = listAnswer();
  for (auto _ : state) {
    auto v = ferrovane::json::parseFirst(doc);
    auto text = ferrovane::json::write(*v, {.indent = true, .escapeHTML = false});
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_AnswerValueTree)->Unit(benchmark::kMillisecond);

// The answer path now: views of the received bytes, written through one buffer.
void BM_AnswerDocument(benchmark::State& state) {
  std::string doc = listAnswer();
  doc.reserve(doc.size() + 64);
  std::string text;
  for (auto _ : state) {
    auto d = ferrovane::json::Document::readInPlace(doc, {.firstValueOnly = true});
    text.clear();
    ferrovane::json::append(text, d->root(), {.indent = true, .escapeHTML = false, .escapeControls = true});
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_AnswerDocument)->Unit(benchmark::kMillisecond);

}  // namespace
