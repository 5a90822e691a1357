#include "internal/devserver/metrics_query.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/devserver/metrics.h"
#include "internal/devserver/numbers.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

using errs::Kind;

errs::Error invalidField(const std::string& name, std::string message, std::string code, const json::Value* value,
                         errs::Params params = {}) {
  errs::FieldError f{.location = "body." + name,
                     .message = std::move(message),
                     .pointer = "/" + name,
                     .code = "validation." + code,
                     .params = std::move(params)};
  if (value && (value->isNumber() || (value->isString() && value->asString().size() <= 200))) f.value = *value;
  return errs::New(Kind::Invalid, "request.invalid").withFields({f});
}

// What a metric's points can give: counters and rates per second and in all, the others by aggregate.
std::vector<std::string_view> aggregationsOf(const MetricInfo& metric) {
  if (metric.type == "counter" || metric.type == "rate") return {"rate", "count"};
  return {"avg", "min", "max", "p50", "p90", "p95", "p99", "count"};
}

std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

const json::Value* member(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::string runIdOf(const json::Object& run) {
  const json::Value* id = member(run, "id");
  return id && id->isString() ? id->asString() : "";
}

// Milliseconds since the epoch, as times are written.
double millis(double seconds) { return std::floor(seconds * 1000); }

// The virtual users of ticks [first, last) by an aggregate of the gauge.
double gaugeValue(const RunMetrics& m, std::size_t first, std::size_t last, std::string_view aggregation) {
  std::vector<double> values;
  for (std::size_t i = first; i < last; ++i) values.push_back(m.ticks[i].vus);
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  if (aggregation == "min") return values.front();
  if (aggregation == "max") return values.back();
  if (aggregation == "avg") {
    double total = 0;
    for (double v : values) total += v;
    return total / static_cast<double>(values.size());
  }
  // A percentile by nearest rank.
  auto aggregate = parseTrendAggregate(aggregation);
  double q = aggregate ? aggregate->quantile : 0.95;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct IntervalFigure {
  double value = 0, count = 0;
};

IntervalFigure figureOf(const RunMetrics& m, const MetricInfo& metric, std::string_view aggregation, std::size_t first,
                        std::size_t last) {
  double requests = 0, failed = 0, sent = 0, received = 0;
  for (std::size_t i = first; i < last; ++i) {
    requests += m.ticks[i].requests;
    failed += m.ticks[i].failed;
    sent += m.ticks[i].sentBytes;
    received += m.ticks[i].receivedBytes;
  }
  double seconds = static_cast<double>(last - first) * m.tickSeconds;
  bool count = aggregation == "count";
  IntervalFigure f;
  if (metric.name == "vus") {
    f.count = static_cast<double>(last - first);
    f.value = count ? f.count : gaugeValue(m, first, last, aggregation);
  } else if (metric.name == "http_req_duration") {
    f.count = requests;
    auto aggregate = parseTrendAggregate(aggregation);
    f.value = count ? requests : aggregate ? trendValue(m, first, last, *aggregate) : 0;
  } else if (metric.name == "http_req_failed") {
    f.count = failed;
    f.value = count ? failed : requests > 0 ? failed / requests : 0;
  } else {
    f.count = metric.name == "http_reqs" ? requests : metric.name == "data_sent" ? sent : received;
    f.value = count ? f.count : seconds > 0 ? f.count / seconds : 0;
  }
  return f;
}

json::Object listAnswer(const json::Object& run) {
  json::Array metrics;
  for (const auto& m : recordedMetrics()) {
    json::Object doc{{"name", m.name}, {"type", m.type}};
    if (!m.unit.empty()) doc["unit"] = m.unit;
    metrics.emplace_back(std::move(doc));
  }
  return {{"runId", runIdOf(run)}, {"metrics", std::move(metrics)}};
}

Result<json::Object> queryAnswer(const json::Object& run, const json::Object& input, double now) {
  const json::Value* name = member(input, "metric");
  const MetricInfo* metric = name && name->isString() ? findMetric(name->asString()) : nullptr;
  if (!metric) {
    std::vector<std::string_view> names;
    json::Array allowed;
    for (const auto& m : recordedMetrics()) names.push_back(m.name), allowed.emplace_back(m.name);
    return fail(invalidField("metric", "must be one of: " + listed(names), "enum", name, {{"allowed", allowed}}));
  }
  auto aggregations = aggregationsOf(*metric);
  const json::Value* asked = member(input, "aggregation");
  std::string aggregation = asked && asked->isString() ? asked->asString() : std::string(aggregations.front());
  if (!asked && std::find(aggregations.begin(), aggregations.end(), "p95") != aggregations.end()) aggregation = "p95";
  if (std::find(aggregations.begin(), aggregations.end(), aggregation) == aggregations.end()) {
    json::Array allowed;
    for (auto a : aggregations) allowed.emplace_back(a);
    return fail(invalidField("aggregation",
                             "must be one of: " + listed(aggregations) + " for " + std::string(metric->name), "enum",
                             asked, {{"allowed", allowed}, {"metric", metric->name}}));
  }
  double askedResolution = 0;
  if (const json::Value* r = member(input, "resolutionSeconds")) {
    auto whole = wholeNumber(*r);
    if (!whole || *whole < 1)
      return fail(invalidField("resolutionSeconds", "must be at least 1", "minimum", r, {{"limit", 1}}));
    askedResolution = static_cast<double>(*whole);
  }
  std::optional<double> from, to;
  if (const json::Value* f = member(input, "from"); f && f->isString()) from = millis(parseTime(f->asString()));
  if (const json::Value* t = member(input, "to"); t && t->isString()) to = millis(parseTime(t->asString()));
  if (from && to && *to < *from)
    return fail(invalidField("to", "must not be before from", "range", member(input, "to")));

  RunMetrics m = measuredTicks(run, now);
  const double tick = m.tickSeconds;
  const double ticks = static_cast<double>(m.ticks.size());
  // Without a resolution: at most kDefaultPoints over the planned life (or the life so far, when longer).
  double span = std::max(m.plannedSeconds, ticks * tick);
  double perPoint = askedResolution > 0 ? std::ceil(askedResolution / tick) : std::ceil(span / kDefaultPoints / tick);
  perPoint = std::max({perPoint, 1.0, std::ceil(ticks / kMostPoints)});
  std::size_t step = perPoint >= ticks ? std::max<std::size_t>(m.ticks.size(), 1) : static_cast<std::size_t>(perPoint);

  json::Array points;
  for (std::size_t first = 0; first < m.ticks.size(); first += step) {
    double at = m.start + static_cast<double>(first) * tick;
    if ((from && millis(at) < *from) || (to && millis(at) > *to)) continue;
    IntervalFigure f = figureOf(m, *metric, aggregation, first, std::min(first + step, m.ticks.size()));
    points.emplace_back(
        json::Object{{"at", formatTime(at)}, {"value", rounded(f.value)}, {"count", wholeCount(f.count)}});
  }
  json::Object series{{"labels", json::Object{}}, {"unit", metric->unit}, {"points", std::move(points)}};
  return json::Object{{"metric", metric->name},
                      {"runId", runIdOf(run)},
                      {"resolutionSeconds", wholeCount(perPoint * tick)},
                      {"series", json::Array{std::move(series)}}};
}

json::Object summaryAnswer(const json::Object& run, double now) {
  RunMetrics m = measuredTicks(run, now);
  double requests = 0, failed = 0, sent = 0, received = 0, most = 0;
  for (const auto& t : m.ticks) {
    requests += t.requests;
    failed += t.failed;
    sent += t.sentBytes;
    received += t.receivedBytes;
    most = std::max(most, t.vus);
  }
  double seconds = static_cast<double>(m.ticks.size()) * m.tickSeconds;
  auto quantile = [&](double q) {
    return rounded(trendValue(m, 0, m.ticks.size(), TrendAggregate{TrendAggregate::Quantile, q}));
  };
  return {{"runId", runIdOf(run)},
          {"maxVUs", wholeCount(most)},
          {"requests", wholeCount(requests)},
          {"failures", wholeCount(failed)},
          {"requestsPerSecond", seconds > 0 ? rounded(requests / seconds) : 0.0},
          {"p95Ms", quantile(0.95)},
          {"p99Ms", quantile(0.99)},
          {"dataSentBytes", wholeCount(sent)},
          {"dataReceivedBytes", wholeCount(received)}};
}

}  // namespace

Result<json::Object> metricsAnswer(std::string_view operation, const json::Object& run, const json::Object& input,
                                   double now) {
  if (operation == "metrics.list") return listAnswer(run);
  if (operation == "metrics.summary") return summaryAnswer(run, now);
  return queryAnswer(run, input, now);
}

}  // namespace ferrovane::devserver
