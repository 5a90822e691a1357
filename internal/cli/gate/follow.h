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
#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/run_document.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

struct app;


struct watchResult {
  endState state = endState::ended;
  runDoc doc;
};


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
