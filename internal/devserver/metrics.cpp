#include "internal/devserver/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "internal/devserver/numbers.h"

namespace ferrovane::devserver {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The most ticks a planned life is cut into; longer runs get longer ticks.
constexpr double kMostPlannedTicks = 7200;
// A run without end stops recording after this many ticks, so that what it answers stays small.
constexpr std::size_t kMostLivedTicks = 100000;
// Virtual users beyond this are counted as this many, so that counts stay within 64 bits.
constexpr double kMostVirtualUsers = 1e7;

// The same numbers for the same run on every machine: FNV-1a of the id, then splitmix64.
std::uint64_t seedOf(std::string_view id) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A number in [0, 1) for tick `i` of the stream `stream`.
double uniform(std::uint64_t seed, std::uint64_t i, std::uint64_t stream) {
  return static_cast<double>(mix(seed ^ mix(i * 64 + stream)) >> 11) * 0x1.0p-53;
}

double smoothStep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

// The standard normal quantile (Acklam's rational approximation, relative error below 1.2e-9).
double normalQuantile(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  p = std::clamp(p, 1e-12, 1 - 1e-12);
  if (p < 0.02425) {
    double q = std::sqrt(-2 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  if (p > 1 - 0.02425) return -normalQuantile(1 - p);
  double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// How far above the median a tick's slowest request lies, in spreads; its fastest lies
// 0.6 of that below. At least the 99.9th percentile, so that max is never below p99.
double extremeSpreads(double requests) {
  return std::max(3.09, requests >= 1 ? normalQuantile(1 - 0.5 / requests) : 0.0);
}

// The first threshold on each recorded metric, untagged and readable, and whether the plan has it hold.
struct Target {
  Condition condition;
  bool holds = true;
};

std::map<std::string, Target> targetsOf(const json::Object& run) {
  std::map<std::string, Target> targets;
  auto list = run.find("thresholds");
  if (list == run.end() || !list->second.isArray()) return targets;
  std::size_t failing = plannedFailures(run), index = 0;
  for (const auto& t : list->second.asArray()) {
    if (!t.isObject()) continue;
    bool holds = index++ >= failing;
    std::string key(t.stringAt("key").empty() ? t.stringAt("metric") : t.stringAt("key"));
    auto condition = parseCondition(std::string(t.stringAt("expression")));
    if (!condition || !findMetric(key) || targets.count(key)) continue;
    targets.emplace(key, Target{*condition, holds});
  }
  return targets;
}

// Where the ticks of a window lie: the load, then its stopping.
struct Window {
  double length = 0, stopping = 0, ramp = 1, planned = 1;
};

// What varies from run to run, drawn from its id.
struct Profile {
  std::uint64_t seed = 0;
  double virtualUsers = 0;
  double baseMedianMs = 100, requestsPerUser = 2, sentPerRequest = 400, receivedPerRequest = 6000;
  double slowdown = 0;        // how much slower requests get towards the end (a failing duration threshold)
  bool failuresRise = false;  // failures gather towards the end (a failing failure-rate threshold)
};

double virtualUsersAt(const Window& w, double virtualUsers, double t) {
  return virtualUsers * std::min(1.0, t / w.ramp);
}

// Ticks of a window, before they are fitted to the thresholds; `failureWeight` gets each one's share of failures.
std::vector<Tick> rawTicks(const Profile& p, const Window& w, double tick, std::size_t count,
                           std::vector<double>& failureWeight) {
  std::vector<Tick> ticks;
  ticks.reserve(count);
  failureWeight.clear();
  for (std::size_t i = 0; i < count; ++i) {
    double begin = static_cast<double>(i) * tick, middle = begin + tick / 2;
    double vus = 0;
    if (middle < w.length)
      vus = virtualUsersAt(w, p.virtualUsers, begin + tick);
    else if (w.stopping > 0)
      vus = virtualUsersAt(w, p.virtualUsers, w.length) * std::max(0.0, 1 - (middle - w.length) / w.stopping);
    Tick t;
    t.vus = std::round(vus);
    t.requests = std::round(t.vus * p.requestsPerUser * tick * (0.92 + 0.16 * uniform(p.seed, i, 1)));
    double share = p.virtualUsers > 0 ? t.vus / p.virtualUsers : 0;
    double late = smoothStep((middle / w.planned - 0.25) / 0.5);
    t.medianMs = p.baseMedianMs * (1 + 0.5 * share) * (1 + p.slowdown * late) * (0.94 + 0.12 * uniform(p.seed, i, 2));
    t.sentBytes = std::round(t.requests * p.sentPerRequest * (0.95 + 0.1 * uniform(p.seed, i, 3)));
    t.receivedBytes = std::round(t.requests * p.receivedPerRequest * (0.95 + 0.1 * uniform(p.seed, i, 4)));
    failureWeight.push_back(t.requests * (p.failuresRise ? 0.15 + 3 * late : 0.7 + 0.6 * uniform(p.seed, i, 5)));
    ticks.push_back(t);
  }
  return ticks;
}

std::size_t ticksIn(double seconds, double tick) {
  if (!(seconds > 0)) return 0;
  return static_cast<std::size_t>(std::ceil(seconds / tick - 1e-9));
}

double sumOf(const std::vector<Tick>& ticks, double Tick::*member) {
  double total = 0;
  for (const auto& t : ticks) total += t.*member;
  return total;
}

// The failures of the whole planned life: near the target rate, on the side the plan wants.
double plannedFailureCount(double requests, const Target* target) {
  if (requests <= 0) return 0;
  if (!target) return std::round(0.002 * requests);
  double failures = std::round(plannedValue(target->condition, target->holds) * requests);
  auto sideOk = [&](double f) { return conditionHolds(target->condition, rounded(f / requests)) == target->holds; };
  for (int step = 0; step < 1000 && !sideOk(failures); ++step) {
    double next = failures + (target->holds == (target->condition.op[0] == '<') ? -1 : 1);
    if (next < 0 || next > requests) break;
    failures = next;
  }
  return failures;
}

}  // namespace

const std::vector<MetricInfo>& recordedMetrics() {
  static const std::vector<MetricInfo> metrics{
      {"vus", "gauge", "vus"},         {"http_reqs", "counter", "reqs"},  {"http_req_duration", "trend", "ms"},
      {"http_req_failed", "rate", ""}, {"data_sent", "counter", "bytes"}, {"data_received", "counter", "bytes"}};
  return metrics;
}

const MetricInfo* findMetric(std::string_view name) {
  for (const auto& m : recordedMetrics())
    if (m.name == name) return &m;
  return nullptr;
}

double rounded(double value) { return std::round(value * 1000) / 1000; }

std::int64_t wholeCount(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::llround(value));
}

std::optional<TrendAggregate> parseTrendAggregate(std::string_view text) {
  if (text == "avg") return TrendAggregate{TrendAggregate::Avg, 0};
  if (text == "min") return TrendAggregate{TrendAggregate::Min, 0};
  if (text == "max") return TrendAggregate{TrendAggregate::Max, 0};
  if (text == "med") return TrendAggregate{TrendAggregate::Quantile, 0.5};
  std::string digits;
  if (text.size() > 3 && text.starts_with("p(") && text.ends_with(")"))
    digits = text.substr(2, text.size() - 3);
  else if (text.size() > 1 && text[0] == 'p')
    digits = text.substr(1);
  if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double percent = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || !(percent >= 0 && percent <= 100)) return std::nullopt;
  if (percent == 0) return TrendAggregate{TrendAggregate::Min, 0};
  if (percent == 100) return TrendAggregate{TrendAggregate::Max, 0};
  return TrendAggregate{TrendAggregate::Quantile, percent / 100};
}

double trendValue(const RunMetrics& m, std::size_t first, std::size_t last, TrendAggregate aggregate) {
  last = std::min(last, m.ticks.size());
  double requests = 0;
  for (std::size_t i = first; i < last; ++i) requests += m.ticks[i].requests;
  if (first >= last || requests <= 0) return 0;
  double s = m.spread;
  switch (aggregate.kind) {
    case TrendAggregate::Avg: {
      double total = 0;
      for (std::size_t i = first; i < last; ++i) total += m.ticks[i].requests * m.ticks[i].medianMs;
      return total / requests * std::exp(s * s / 2);
    }
    case TrendAggregate::Min:
    case TrendAggregate::Max: {
      bool max = aggregate.kind == TrendAggregate::Max;
      double best = max ? 0 : kInfinity;
      for (std::size_t i = first; i < last; ++i) {
        const Tick& t = m.ticks[i];
        if (t.requests <= 0) continue;
        double spreads = extremeSpreads(t.requests) * (max ? 1 : -0.6);
        double v = t.medianMs * std::exp(s * spreads);
        best = max ? std::max(best, v) : std::min(best, v);
      }
      return best;
    }
    case TrendAggregate::Quantile:
      break;
  }
  // The quantile of the ticks' durations together: where their share below it reaches the quantile.
  double z = normalQuantile(aggregate.quantile);
  double lo = kInfinity, hi = -kInfinity;
  for (std::size_t i = first; i < last; ++i) {
    if (m.ticks[i].requests <= 0) continue;
    double v = std::log(m.ticks[i].medianMs) + s * z;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  for (int step = 0; step < 60 && hi - lo > 1e-12; ++step) {
    double mid = (lo + hi) / 2, below = 0;
    for (std::size_t i = first; i < last; ++i)
      if (m.ticks[i].requests > 0) below += m.ticks[i].requests * normalCdf((mid - std::log(m.ticks[i].medianMs)) / s);
    (below / requests < aggregate.quantile ? lo : hi) = mid;
  }
  return std::exp((lo + hi) / 2);
}

RunMetrics measuredTicks(const json::Object& run, double now) {
  RunMetrics m;
  // An ended run has its whole life, whatever the clock says (a restarted server's starts again at the real time).
  if (isTerminal(run)) now = kInfinity;
  LoadWindow load = loadWindow(run);
  m.plannedSeconds = load.plannedLength + load.plannedStopping;
  m.tickSeconds = std::max(1.0, std::ceil(m.plannedSeconds / kMostPlannedTicks));
  if (!std::isfinite(load.start)) return m;
  m.start = load.start;
  const double tick = m.tickSeconds;

  Profile p;
  std::string id = run.count("id") && run.at("id").isString() ? run.at("id").asString() : "";
  p.seed = seedOf(id);
  const json::Value* users = run.count("virtualUsers") ? &run.at("virtualUsers") : nullptr;
  p.virtualUsers = users && users->isNumber() ? std::clamp(users->toDouble(), 0.0, kMostVirtualUsers) : 0;
  p.baseMedianMs = 70 + 70 * uniform(p.seed, 0, 10);
  m.spread = 0.3 + 0.1 * uniform(p.seed, 0, 11);
  p.requestsPerUser = 1.6 + 0.8 * uniform(p.seed, 0, 12);
  p.sentPerRequest = 280 + 320 * uniform(p.seed, 0, 13);
  p.receivedPerRequest = 2000 + 14000 * uniform(p.seed, 0, 14);
  auto targets = targetsOf(run);
  const Target* duration = targets.count("http_req_duration") ? &targets.at("http_req_duration") : nullptr;
  const Target* failures = targets.count("http_req_failed") ? &targets.at("http_req_failed") : nullptr;
  if (duration && !duration->holds) p.slowdown = 1.5;
  if (failures && !failures->holds) p.failuresRise = true;

  // The planned life fits the numbers to the thresholds; the life as it goes (a stop
  // cuts it short, a run without end goes on) takes the same fit.
  Window planned{load.plannedLength, load.plannedStopping, std::max(tick, 0.2 * load.plannedLength),
                 std::max(tick, load.plannedLength)};
  Window lived = planned;
  lived.length = load.length;
  lived.stopping = load.stopping;
  std::vector<double> plannedWeight, livedWeight;
  RunMetrics plan = m;
  plan.ticks = rawTicks(p, planned, tick, ticksIn(planned.length + planned.stopping, tick), plannedWeight);

  double lifeEnd = load.start + lived.length + lived.stopping;  // infinite for a run without end
  std::size_t count = 0;
  if (std::isfinite(lifeEnd) && now >= lifeEnd)
    count = ticksIn(lived.length + lived.stopping, tick);
  else if (!std::isfinite(now))
    count = plan.ticks.size();  // a run without end, as far as its plan goes
  else if (now > load.start)
    count = static_cast<std::size_t>(std::min(std::floor((now - load.start) / tick), 1e9));
  if (std::isfinite(lifeEnd)) count = std::min(count, ticksIn(lived.length + lived.stopping, tick));
  count = std::min(count, kMostLivedTicks);
  m.ticks = rawTicks(p, lived, tick, count, livedWeight);

  if (duration) {
    if (auto aggregate = parseTrendAggregate(duration->condition.aggregate)) {
      double raw = trendValue(plan, 0, plan.ticks.size(), *aggregate);
      double wanted = plannedValue(duration->condition, duration->holds);
      if (raw > 0 && wanted > 0 && std::isfinite(wanted)) {
        double scale = wanted / raw;
        for (auto& t : m.ticks) t.medianMs *= scale;
      }
    }
  }
  if (failures && failures->condition.aggregate != "rate") failures = nullptr;
  double failureTotal = plannedFailureCount(sumOf(plan.ticks, &Tick::requests), failures);
  double weightTotal = 0;
  for (double w : plannedWeight) weightTotal += w;
  // Failures go where the weights put them, as many as the plan has over the planned life;
  // a passing threshold keeps every tick on its side.
  bool capped = failures && failures->holds && failures->condition.op[0] == '<';
  double weightSoFar = 0, given = 0;
  for (std::size_t i = 0; i < m.ticks.size(); ++i) {
    Tick& t = m.ticks[i];
    weightSoFar += livedWeight[i];
    double due = weightTotal > 0 ? std::round(failureTotal * weightSoFar / weightTotal) : 0;
    double most = t.requests;
    if (capped && t.requests > 0) {
      most = std::floor(failures->condition.limit * t.requests);
      while (most > 0 && !conditionHolds(failures->condition, most / t.requests)) --most;
    }
    t.failed = std::clamp(due - given, 0.0, most);
    given += t.failed;
  }
  return m;
}

std::optional<double> observedValue(const json::Object& run, const std::string& metric, const Condition& condition) {
  const MetricInfo* info = findMetric(metric);
  if (!info) return std::nullopt;
  RunMetrics m = measuredTicks(run, kInfinity);
  double requests = sumOf(m.ticks, &Tick::requests);
  double seconds = static_cast<double>(m.ticks.size()) * m.tickSeconds;
  if (info->type == std::string_view("trend")) {
    auto aggregate = parseTrendAggregate(condition.aggregate);
    if (!aggregate || requests <= 0) return std::nullopt;
    return rounded(trendValue(m, 0, m.ticks.size(), *aggregate));
  }
  if (info->type == std::string_view("rate")) {
    if (condition.aggregate != "rate" || requests <= 0) return std::nullopt;
    return rounded(sumOf(m.ticks, &Tick::failed) / requests);
  }
  if (info->type == std::string_view("counter")) {
    double total = sumOf(m.ticks, info->name == "http_reqs"   ? &Tick::requests
                                  : info->name == "data_sent" ? &Tick::sentBytes
                                                              : &Tick::receivedBytes);
    if (condition.aggregate == "count") return total;
    if (condition.aggregate == "rate" && seconds > 0) return rounded(total / seconds);
    return std::nullopt;
  }
  // The gauge of virtual users.
  if (m.ticks.empty()) return std::nullopt;
  double most = 0, least = kInfinity;
  for (const auto& t : m.ticks) most = std::max(most, t.vus), least = std::min(least, t.vus);
  if (condition.aggregate == "value" || condition.aggregate == "max") return most;
  if (condition.aggregate == "min") return least;
  return std::nullopt;
}

}  // namespace ferrovane::devserver
