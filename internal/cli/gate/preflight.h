// Answering a start the run policy refuses for want of a passed preflight:
// run the preflight, follow it, and start the test with it once it passed.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/cli/client.h"
#include "internal/platform/json/json.h"
#include "internal/cli/gate/gate.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cmdline {
class Command;
}  // namespace ferrovane::cmdline

namespace ferrovane::cli {

struct app;
using cmdline::Command;
struct catalogOp;

// The answer is the run policy's refusal: HTTP 409 with the problem code
// run.preflight_required.
bool preflightRequired(int status, std::string_view body, std::string_view retryAfter, std::string_view server);

// How long a start request under way may still take after a first interrupt.
inline constexpr std::chrono::nanoseconds kStartGrace = std::chrono::seconds(5);

// Sends run.start. An interrupt while it is under way does not drop the
// request at once: its answer may still arrive for `grace`, so that a run the
// server created is known and can be stopped.
Result<callResult> callStart(const Context& ctx, const client& apiClient, const json::Object& input,
                             const catalogOp& startOp, std::chrono::nanoseconds grace = kStartGrace);

// Runs the preflight, follows it and, once it passed, sends the start again
// with its run id (startInput gets preflightRunId and loses
// preflightOverride). A preflight that did not pass ends with the gate's
// error; the test is then not started.
Result<callResult> preflightThenStart(app& a, Command& cmd, const client& apiClient, json::Object& startInput,
                                      const catalogOp& startOp, waitOptions opts);

}  // namespace ferrovane::cli
