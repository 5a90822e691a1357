// The metric series of simulated runs: what a run would have measured.
//
// Nothing is kept beyond the run document: its id seeds the numbers and its
// plan (virtual users, the window of its load, its thresholds and planned
// outcome) shapes them, so a restart answers the same series. Time is cut into
// ticks of whole simulated seconds from the start of the load; a tick's numbers
// never change once it has passed, so a running run's series only grows. A
// threshold the run fails is crossed by its series and one it passes is not;
// whole-run figures come from the same ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devserver/runs.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

struct MetricInfo {
  std::string_view name, type, unit;  // type: gauge, counter, rate or trend; unit empty for a rate
};
// The metrics every run records, in the order they are listed.
const std::vector<MetricInfo>& recordedMetrics();
const MetricInfo* findMetric(std::string_view name);

// What the run measured in one tick.
struct Tick {
  double vus = 0;
  double requests = 0;
  double medianMs = 0;  // request durations are log-normal around it
  double failed = 0;
  double sentBytes = 0, receivedBytes = 0;
};

struct RunMetrics {
  double start = 0;           // the first tick begins, simulated seconds since the epoch
  double tickSeconds = 1;     // a whole number
  double spread = 0.35;       // standard deviation of the logarithm of a request's duration
  double plannedSeconds = 0;  // the run's planned life: its load and stopping
  std::vector<Tick> ticks;    // the ticks passed by `now`
};

// The ticks of `run` (its stored document, hidden members included) passed by
// the simulated time `now`; infinite: every tick of its life.
RunMetrics measuredTicks(const json::Object& run, double now);

// An aggregate of request durations: avg, min, max, med, p50..p99 or p(N).
struct TrendAggregate {
  enum Kind { Avg, Min, Max, Quantile } kind = Quantile;
  double quantile = 0.95;
};
std::optional<TrendAggregate> parseTrendAggregate(std::string_view text);
// The aggregate of the request durations of ticks [first, last), in ms; 0 without requests.
double trendValue(const RunMetrics& m, std::size_t first, std::size_t last, TrendAggregate aggregate);

// What the whole life of `run` gives for a threshold on `metric` (its key, tag
// filters included) judged by `condition`'s aggregate; none when the series do
// not say (a metric they do not record, tag filters, no requests).
std::optional<double> observedValue(const json::Object& run, const std::string& metric, const Condition& condition);

// Rounded to three decimals, as every answered figure.
double rounded(double value);
// A count as a JSON whole number, held within 64 bits.
std::int64_t wholeCount(double value);

}  // namespace ferrovane::devserver
