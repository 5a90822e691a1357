// The simulated lifecycle of test runs and preflights.
//
// A run document is kept in the store like any object; its hidden member
// "_sim" holds what the simulation needs (start time, planned outcome, stop
// request). `advance` rewrites the visible members for the current simulated
// time, so a run moves on whenever it is read.
#pragma once

#include <string>

#include "internal/cli/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

// Simulated seconds each phase lasts.
inline constexpr double kQueuedSeconds = 2;
inline constexpr double kPreparingSeconds = 3;
inline constexpr double kRunningSeconds = 20;
inline constexpr double kPreflightRunningSeconds = 5;
inline constexpr double kStoppingSeconds = 2;

// How the next runs end: "pass", "fail", "inconclusive", "none" (no verdict),
// "aborted" (with a stop reason, threshold by default), "failed" (with an error
// code) or "never" (keeps running until stopped).
struct Outcome {
  std::string kind = "pass";
  std::string errorCode;
  std::string stopReason;
};
Result<Outcome> parseOutcome(const json::Value& body);
json::Value outcomeValue(const Outcome& outcome);

// A new run document created at the simulated time `now` (seconds since the epoch).
json::Object newRun(const json::Object& input, std::string id, std::string projectId, int number, bool preflight,
                    const Outcome& outcome, const json::Array& thresholds, double now);
void advance(json::Object& run, double now);
bool isTerminal(const json::Object& run);
// Asks a running run to stop; false when it has ended already.
bool requestStop(json::Object& run, double now);
// The answer of run.preflight_result for a preflight document.
json::Value preflightResult(const json::Object& run, double now);
// Whether a preflight passed, for the run policy.
bool preflightPassed(const json::Object& run, double now);
// The run's thresholds as JUnit test cases.
std::string junitReport(const json::Object& run);
// The document without hidden members.
json::Object visible(const json::Object& object);
// RFC 3339 UTC with milliseconds.
std::string formatTime(double epochSeconds);

}  // namespace ferrovane::devserver
