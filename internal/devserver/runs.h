// The simulated lifecycle of test runs and preflights.
//
// A run document is kept in the store like any object; its hidden member
// "_sim" holds what the simulation needs (start time, planned outcome, stop
// and start-load requests). `advance` rewrites the visible members for the
// current simulated time, so a run moves on whenever it is read.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

// Simulated seconds each phase lasts.
inline constexpr double kQueuedSeconds = 2;
inline constexpr double kPreparingSeconds = 3;
inline constexpr double kRunningSeconds = 20;  // without a planned duration
inline constexpr double kPreflightRunningSeconds = 5;
inline constexpr double kStoppingSeconds = 2;
// An inconclusive verdict that settles gets its final verdict this long after the end.
inline constexpr double kSettleSeconds = 20;

// How the next runs end:
//   pass          every threshold holds (the default)
//   fail          the first threshold fails
//   inconclusive  data_incomplete; with settlesTo (pass or fail) the verdict is
//                 revised kSettleSeconds after the end, else it stays
//   none          no threshold is judged: no verdict
//   aborted       stopped halfway with stopReason (threshold by default; a
//                 threshold stop fails the first threshold)
//   failed        a technical failure with errorCode (run.engine_failed by default)
//   never         keeps running until run.stop
struct Outcome {
  std::string kind = "pass";
  std::string errorCode;
  std::string stopReason;
  std::string settlesTo;
};
Result<Outcome> parseOutcome(const json::Value& body);
json::Value outcomeValue(const Outcome& outcome);

// What a new run is made of, taken from the start input and its test configuration.
struct RunPlan {
  json::Object input;      // the start input (ids, version and the like are copied)
  json::Array thresholds;  // {metric, expression, abortOnFail?}
  json::Array locations;   // {country, percent}; empty: the built-in generator
  std::int64_t virtualUsers = 10;
  double durationSeconds = 0;  // 0: the default length
  bool holding = false;        // wait for run.start_load before the load
  bool preflight = false;
  std::int64_t iterations = 3;  // preflight only
};

// The thresholds of a run whose test configuration names none: p(95) of the
// request duration under 500 ms, under 1% of requests failed.
json::Array defaultThresholds();
// The plan of a run started with `input`, and `config` the test configuration
// it names (empty when the server holds none): what the input gives wins over
// what the configuration gives. A preflight takes its size from the input alone.
RunPlan planRun(const json::Object& input, const json::Object& config, bool preflight);

// Seconds of a duration such as 1h30m or 45s; 0 when it is not one.
double parseDuration(std::string_view text);

// A threshold expression: aggregate, comparison and limit, as in p(95)<500.
struct Condition {
  std::string aggregate, op;
  double limit = 0;
};
std::optional<Condition> parseCondition(const std::string& expression);
bool conditionHolds(const Condition& c, double value);
// A measurement on the wanted side of the condition, with a clear margin: what a
// run's series are made to give for a threshold that holds or fails.
double plannedValue(const Condition& c, bool holds);
// How many of a run's thresholds, the first ones, fail by its planned outcome
// (a verdict revised later counts as it ends).
std::size_t plannedFailures(const json::Object& run);

// When a run's load runs, in simulated seconds: what its metric series cover.
struct LoadWindow {
  double start = std::numeric_limits<double>::infinity();  // the load begins; infinite: not known yet
  double length = 0;           // the load as it runs, a stop included; infinite: until stopped
  double stopping = 0;         // then the virtual users leave over this long
  double plannedLength = 0;    // the load by the plan (a run without end: its planned duration)
  double plannedStopping = 0;  // and its stopping by the plan
  bool endless = false;        // runs until stopped
};
LoadWindow loadWindow(const json::Object& run);

// A new run document created at the simulated time `now` (seconds since the epoch).
json::Object newRun(const RunPlan& plan, std::string id, std::string projectId, int number, const Outcome& outcome,
                    double now);
void advance(json::Object& run, double now);
bool isTerminal(const json::Object& run);
bool isPreflight(const json::Object& run);
// Asks a run to stop ("graceful" or "immediate"); false when it has ended already.
bool requestStop(json::Object& run, double now, const std::string& mode);
// Lets a holding run begin its load; false when it is not holding.
bool startLoad(json::Object& run, double now);
// The answer of run.preflight_result for a preflight document.
json::Value preflightResult(const json::Object& run, double now);
// The document without hidden members.
json::Object visible(const json::Object& object);
// RFC 3339 UTC with milliseconds.
std::string formatTime(double epochSeconds);
// Seconds since the epoch of an RFC 3339 time written by formatTime; 0 when unreadable.
double parseTime(std::string_view text);

}  // namespace ferrovane::devserver
