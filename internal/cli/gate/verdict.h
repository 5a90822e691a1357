// Judging an ended run: its exit code, the summary document and the texts
// that describe the run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/run_document.h"

namespace ferrovane::cli {

struct client;

inline constexpr std::string_view kSummarySchema = "ferrovane.run-wait.v1";

struct failedThreshold {
  std::string Metric;
  std::string Key;
  std::string Expression;
  std::optional<double> Observed;
  std::string JudgedBy;
};

struct summaryLinks {
  std::string Run;
  std::string Report;
};

struct preflightSummary {
  std::string Status;
  std::vector<preflightFinding> Findings;
};

// The summary document of a followed run.
struct Summary {
  std::string Schema{kSummarySchema};
  std::string RunID;
  std::string ProjectID;
  std::int64_t Number = 0;
  std::string Status;
  std::optional<std::string> Verdict;
  std::vector<reason> VerdictReasons;
  std::string StopReason;
  std::string ErrorCode;
  std::vector<failedThreshold> FailedThresholds;
  std::vector<json::Value> Warnings;
  summaryLinks Links;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<std::int64_t> DurationSeconds;
  int ExitCode = 0;
  std::optional<preflightSummary> Preflight;
  // The run was never read (its status is unknown): the texts say so and
  // name it by its number when its start gave one, else by its id. Not
  // part of the document.
  bool NeverRead = false;
};

using sanitizer = std::function<std::string(std::string_view)>;

// The exit code of an ended run.
int verdictExit(bool allowNoVerdict, const runDoc& doc);
// The exit code of a follow that ended in `state`.
int exitOf(endState state, bool allowNoVerdict, const runDoc& doc);

Summary summary(const client& apiClient, int exitCode, const runDoc& doc);
std::string outcome(endState state, const Summary& s);
// "Run #42 finished: fail"; for a run never read "Run #42 never read:
// interrupted", or by its id when its number is not known.
std::string headline(endState state, const Summary& s);
std::string stopText(std::string_view stopReason);
std::string observed(const failedThreshold& t);
std::string param(const json::Object& params, std::string_view name, const sanitizer& clean);
std::string reasonText(std::string_view code, const json::Object& params, const sanitizer& clean);
std::string judgedText(std::string_view judgedBy);
std::string thresholdName(const failedThreshold& t);
std::optional<preflightSummary> preflightOf(const runDoc& doc);

// The summary as an indented JSON document ending with a line break,
// terminal-safe.
std::string summaryJSON(const Summary& s);

// At most eleven lines describing the findings of a preflight.
std::vector<std::string> preflightLines(const preflightSummary& p, const sanitizer& clean);

}  // namespace ferrovane::cli
