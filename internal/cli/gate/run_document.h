// A run and a preflight result as the server answers them, read into the
// fields the gate uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::cli {

using timePoint = std::chrono::system_clock::time_point;

struct reason {
  std::string Code;
  json::Object Params;
};

struct thresholdDoc {
  std::string Metric;
  std::string Key;
  std::string Expression;
  std::string Status;
  std::optional<double> Value;
  std::string JudgedBy;
};

struct locationDoc {
  std::string Country;
  std::int64_t Percent = 0;
};

struct preflightFinding {
  std::string Severity;
  std::string Code;
  std::string Flow;
  std::string Step;
  std::string Label;
  std::optional<std::int64_t> VU;
  std::optional<std::int64_t> Iteration;
};

// The answer of run.preflight_result.
struct preflightDoc {
  std::string Status;
  bool Complete = false;
  std::vector<preflightFinding> Findings;
};

// A run as run.get (and run.start, run.preflight) answers it.
struct runDoc {
  std::string ID;
  std::string ProjectID;
  std::int64_t Number = 0;
  std::string Status;
  std::string Verdict;
  std::vector<reason> VerdictReasons;
  std::string StopReason;
  std::string ErrorCode;
  std::vector<thresholdDoc> Thresholds;
  std::vector<json::Value> Warnings;
  std::string Origin;
  std::vector<locationDoc> Locations;
  bool Holding = false;
  bool WaitingForGenerator = false;
  std::optional<std::int64_t> VirtualUsers;
  std::int64_t MaxVUs = 0;
  std::optional<timePoint> StartedAt;
  std::optional<timePoint> RunningAt;
  std::optional<timePoint> FinishedAt;
  std::optional<json::Value> Preflight;  // only its presence matters
  std::optional<preflightDoc> result;    // attached to an ended preflight

  // The run is a preflight: its "preflight" member is present and not null.
  bool isPreflight() const;
};

// Reads a run document; an error when the body is not an object of that shape.
Result<runDoc> parseRunDoc(std::string_view body);
Result<preflightDoc> parsePreflightDoc(std::string_view body);

// finished, failed or aborted.
bool terminal(std::string_view status);

// The input of run.get and the other per-run operations.
json::Object runInput(std::string_view projectId, std::string_view runId);

// A run as the gate knows it before reading it: its id and project and, from
// the answer that started it (when there is one), its number and whether it
// is a preflight. It has no status: summarised, it shows as never read.
runDoc unreadRun(std::string_view projectId, std::string_view runId, const runDoc* startAnswer = nullptr);

}  // namespace ferrovane::cli
