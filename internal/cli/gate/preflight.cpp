#include "internal/cli/gate/preflight.h"

#include <thread>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/cli/errors.h"
#include "internal/cli/gate/follow.h"
#include "internal/cli/gate/verdict.h"
#include "internal/cli/gate/finish.h"
#include "internal/cli/exit_codes.h"

namespace ferrovane::cli {

bool preflightRequired(int status, std::string_view body, std::string_view, std::string_view) {
  if (status != 409) return false;
  auto p = decodeProblem(body);
  return p && p->Code == "run.preflight_required";
}

Result<callResult> callStart(const Context& ctx, const cli::client& apiClient, const json::Object& input,
                             const catalogOp& startOp, std::chrono::nanoseconds grace) {
  // Interrupted already: nothing is sent.
  if (ctx.done()) return apiClient.call(ctx, input, startOp);
  Context request = Context::background().withCancel();
  auto interrupt = ctx.onDone([request, grace] {
    std::thread([request, grace] {
      request.waitFor(grace);
      request.cancel();
    }).detach();
  });
  auto answer = apiClient.call(request, input, startOp);
  interrupt.reset();
  request.cancel();  // ends the grace task, if any, at once
  return answer;
}

Result<callResult> preflightThenStart(app& a, Command& cmd, const cli::client& apiClient, json::Object& startInput,
                                      const catalogOp& startOp, waitOptions opts) {
  auto preflightOp = a.op("run.preflight");
  if (!preflightOp) return fail(preflightOp.error());
  if (!a.yes) {
    if (Error err = a.confirm(*preflightOp)) return fail(err);
  }
  // Only what names the tested version: the load settings of the test do not
  // apply to a preflight.
  json::Object input;
  for (std::string_view key : {"projectId", "scenarioId", "version", "testConfigId", "environmentId"}) {
    if (auto it = startInput.find(key); it != startInput.end()) input.emplace(it->first, it->second);
  }
  auto answer = apiClient.call(cmd.context(), input, *preflightOp);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return fail(apiError(answer->status, answer->body, answer->retryAfter, answer->server));
  }
  auto doc = parseRunDoc(answer->body);
  if (!doc || doc->ID.empty()) return fail(makeExitError(exitFailure, "run.preflight: unexpected answer"));
  (void)a.env.Stderr->write(
      fmt::format("The run policy requires a passed preflight: preflight #{} started\n", doc->Number));

  if (!opts.follow) {
    opts.timeout = kDefaultTimeout;
    opts.poll = kDefaultPoll;
  }
  std::string projectId = doc->ProjectID;
  if (projectId.empty())
    projectId = startInput.find("projectId") != startInput.end() ? json::scalarString(startInput.at("projectId"))
                                                                 : std::string();
  auto followed = watch(a, cmd.context(), apiClient, unreadRun(projectId, doc->ID, &*doc), true, opts);
  if (!followed) return fail(followed.error());

  if (followed->state != endState::ended || verdictExit(false, followed->doc) != 0) {
    Error err;
    if (followed->state == endState::interrupted) {
      Context fresh = Context::background().withTimeout(std::chrono::seconds(90));
      err = finish(a, fresh, apiClient, followed->state, followed->doc, opts);
      fresh.cancel();
    } else {
      err = finish(a, cmd.context(), apiClient, followed->state, followed->doc, opts);
    }
    if (!err) err = quietExit(exitPreflightNotPassed);  // cannot happen: a preflight that did not pass never exits 0
    return fail(err);
  }

  (void)a.env.Stderr->write(fmt::format("Preflight #{} passed: starting the test\n", doc->Number));
  startInput["preflightRunId"] = json::Value(doc->ID);
  startInput.erase("preflightOverride");
  return callStart(cmd.context(), apiClient, startInput, startOp);
}

}  // namespace ferrovane::cli
