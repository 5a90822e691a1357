#include "internal/cli/gate/run_series.h"

#include <cmath>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/json/json.h"

namespace ferrovane::cli {

std::optional<std::vector<seriesPoint>> parseSeriesAnswer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const json::Value* series = parsed->find("series");
  if (!series || !series->isArray()) return std::nullopt;
  std::vector<seriesPoint> out;
  // One series without labels is asked for; should a server split it, the
  // first one is the run's.
  if (series->asArray().empty()) return out;
  const json::Value& first = series->asArray().front();
  if (!first.isObject()) return std::nullopt;
  const json::Value* points = first.find("points");
  if (!points || !points->isArray()) return std::nullopt;
  for (const json::Value& p : points->asArray()) {
    if (!p.isObject()) return std::nullopt;
    const json::Value* at = p.find("at");
    const json::Value* value = p.find("value");
    if (!at || !at->isString() || !value || !value->isNumber()) return std::nullopt;
    auto when = parseRFC3339(at->asString());
    double v = value->toDouble();
    if (!when || !std::isfinite(v)) return std::nullopt;
    if (!out.empty() && *when < out.back().at) return std::nullopt;
    out.push_back({*when, v});
  }
  return out;
}

runSeries readRunSeries(app& a, const Context& ctx, const client& apiClient, std::string_view projectId,
                        std::string_view runId, std::chrono::nanoseconds limit) {
  runSeries out;
  auto operation = a.op("metrics.query");
  if (!operation) return out;
  Context bounded = ctx.withTimeout(limit);
  struct ask {
    const char* metric;
    const char* aggregation;
    std::vector<seriesPoint> runSeries::*into;
  };
  static constexpr ask asks[] = {{"http_req_duration", "p95", &runSeries::p95},
                                 {"vus", "max", &runSeries::vus},
                                 {"http_reqs", "rate", &runSeries::requestRate},
                                 {"http_req_failed", "rate", &runSeries::errorRate}};
  for (const ask& q : asks) {
    if (bounded.done()) break;
    json::Object input = runInput(projectId, runId);
    input["metric"] = json::Value(q.metric);
    input["aggregation"] = json::Value(q.aggregation);
    auto answer = apiClient.call(bounded, input, *operation);
    if (!answer || answer->status != 200) continue;
    if (auto points = parseSeriesAnswer(answer->body)) out.*q.into = std::move(*points);
  }
  bounded.cancel();
  return out;
}

}  // namespace ferrovane::cli
