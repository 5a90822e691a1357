// Following one run until it ends, is interrupted or runs out of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/client.h"
#include "internal/platform/json/json.h"
#include "internal/cli/wait.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

struct app;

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

struct watchResult {
  endState state = endState::ended;
  runDoc doc;
};

// A run as the gate knows it before reading it: its id and project and, from
// the answer that started it (when there is one), its number and whether it
// is a preflight. It has no status: summarised, it shows as never read.
runDoc unreadRun(std::string_view projectId, std::string_view runId, const runDoc* startAnswer = nullptr);

// One follow of the run. run: the run as known before it is read
// (unreadRun), whose project and id every request names; it stands for the
// run until a read succeeds. started: this command started it (only then
// may an interrupt stop it).
Result<watchResult> watch(app& a, const Context& ctx, const client& apiClient, const runDoc& run, bool started,
                          const waitOptions& opts);

struct runRead {
  std::chrono::nanoseconds delay{0};  // the server's Retry-After
  Error err;
  runDoc doc;
};
runRead getRun(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId);

// The delay a Retry-After value asks for; zero when none or unreadable.
std::chrono::nanoseconds retryAfter(std::string_view header, timePoint now);

// Whether the terminal run counts as ended; may attach the preflight result.
bool ended(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
           runDoc& doc, timePoint now, timePoint firstTerminal, timePoint deadline);
// An inconclusive verdict that late measurements may still change.
bool settling(timePoint now, timePoint firstTerminal, const runDoc& doc);

Result<preflightDoc> preflightResult(app& a, const Context& ctx, const client& apiClient, std::string_view projectId,
                                     std::string_view runId);

// Asks for a graceful stop and waits up to a minute for the run to end;
// reports its own failures.
runDoc stop(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
            runDoc doc);
// One line for a failed stop request.
std::string stopError(const Result<callResult>& answer);

runDoc interrupted(app& a, const client& apiClient, std::string_view projectId, std::string_view runId, bool started,
                   runDoc doc, const waitOptions& opts);
runDoc timedOut(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
                runDoc doc, const waitOptions& opts);

// "Run #12 running 50 virtual users" and the like.
std::string progressLine(const runDoc& doc);

}  // namespace ferrovane::cli
