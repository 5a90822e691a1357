#include "internal/cli/gate/gate.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/platform/cmdline/command.h"
#include "internal/platform/cmdline/duration.h"
#include "internal/cli/errors.h"
#include "internal/cli/transfer/transfer.h"
#include "internal/cli/gate/follow.h"
#include "internal/cli/gate/finish.h"
#include "internal/cli/exit_codes.h"

namespace ferrovane::cli {

namespace {

std::string formatList() {
  std::string list;
  for (auto f : reportFormats) list += (list.empty() ? "" : ", ") + std::string(f);
  return list;
}

// A fresh budget for the outputs once the command's context was cancelled.
constexpr auto kAfterInterrupt = std::chrono::seconds(90);

}  // namespace

void addWaitFlags(Command& cmd, waitOptions& opts, bool forStart) {
  auto& f = cmd.flags();
  f.addDuration("timeout", 0, &opts.timeout, kDefaultTimeout,
                fmt::format("Longest wait for the end of the run (exit {} when reached)", exitTimeout));
  f.addDuration("poll", 0, &opts.poll, kDefaultPoll, "Interval between two reads of the run (at least 2s)");
  f.addString("junit", 0, &opts.junit, "",
              "Write the JUnit XML of the ended run to this file (verdict, thresholds, checks), also when the gate "
              "fails (report.run_export: needs the permission report.read)");
  f.addString("summary-json", 0, &opts.summary, "",
              "Write the summary document (schema ferrovane.run-wait.v1) to this file, whatever --output is");
  f.addBool("report", 0, &opts.report, false,
            "Generate a report of the ended run (report.generate: needs the permission report.write and uses one "
            "report of the plan's reports quota) and print its link");
  f.addString("report-file", 0, &opts.reportFile, "",
              "Also save the generated report to this file (implies --report; '-' = standard output is not allowed "
              "here), e.g. for the artifacts of a CI job (report.download: needs the permission report.read besides "
              "report.write)");
  f.addString("report-format", 0, &opts.reportFormat, "pdf", "Format of --report-file: " + formatList());
  f.addBool("allow-no-verdict", 0, &opts.allowNoVerdict, false,
            fmt::format("Exit {} instead of {} when the run finished without thresholds", exitOK, exitNoVerdict));
  f.addBool("stop-on-timeout", 0, &opts.stopOnTimeout, false, "Stop the run (graceful) when --timeout is reached");
  f.addBool("no-ci-summary", 0, &opts.noCISummary, false, "Do not append the summary to $GITHUB_STEP_SUMMARY");
  f.addBool("no-live-view", 0, &opts.noLiveView, false,
            "On a terminal, print the progress lines only, without the view of the run redrawn in place (also "
            "FERROVANE_NO_LIVE_VIEW=1)");
  if (!forStart) return;
  f.addBool("wait", 0, &opts.follow, false,
            "Wait for the end of the run (run.get: needs the permission run.read) and exit with its verdict: " +
                followExits(true));
  f.addBool("no-stop-on-interrupt", 0, &opts.noStopOnInterrupt, false,
            "Leave the run going when this command is interrupted (default: stop it)");
  f.addBool("preflight-if-required", 0, &opts.preflightIfRequired, false,
            fmt::format("When the run policy requires a passed preflight (run.preflight_required), run it first, "
                        "wait for its result and start the test with it (exit {} when it does not pass)",
                        exitPreflightNotPassed));
}

Error waitOptions::check(Command& cmd, bool forStart) const {
  if (forStart && !follow) {
    static constexpr std::string_view kNeedFollow[] = {"timeout",         "poll",
                                                       "junit",           "summary-json",
                                                       "report",          "report-file",
                                                       "report-format",   "allow-no-verdict",
                                                       "stop-on-timeout", "no-stop-on-interrupt",
                                                       "no-ci-summary"};
    for (auto name : kNeedFollow) {
      if (cmd.flagChanged(name)) return usageError("--{} needs --wait", name);
    }
    return {};
  }
  if (poll < kMinPoll) return usageError("--poll must be at least {}", formatDuration(kMinPoll));
  if (timeout <= std::chrono::nanoseconds::zero()) return usageError("--timeout must be positive");
  if (std::ranges::find(reportFormats, reportFormat) == std::end(reportFormats)) {
    return usageError("--report-format must be one of: {}", formatList());
  }
  if (reportFile == "-") return usageError("--report-file: give a file name (standard output carries the summary)");
  return {};
}

Error app::follow(const Context& c, const cli::client& apiClient, const runDoc& run, bool started, waitOptions opts) {
  auto followed = watch(*this, c, apiClient, run, started, opts);
  if (!followed) return followed.error();
  if (followed->state == endState::interrupted) {
    Context fresh = Context::background().withTimeout(kAfterInterrupt);
    Error err = finish(*this, fresh, apiClient, followed->state, followed->doc, opts);
    fresh.cancel();
    return err;
  }
  return finish(*this, c, apiClient, followed->state, followed->doc, opts);
}

Error app::startAndWait(Command& cmd, const cli::client& apiClient, std::string_view answer, waitOptions opts) {
  auto doc = parseRunDoc(answer);
  if (!doc || doc->ID.empty() || doc->ProjectID.empty()) {
    return makeExitError(exitFailure, "run.start: unexpected answer");
  }
  (void)env.Stderr->write(fmt::format("Run #{} started\n", doc->Number));
  if (!opts.follow) {
    // Interrupted while the start was under way: the run is not wanted.
    interrupted(*this, apiClient, doc->ProjectID, doc->ID, true, *doc, opts);
    return quietExit(exitInterrupted);
  }
  checkServer(cmd.context(), &apiClient);
  return follow(cmd.context(), apiClient, unreadRun(doc->ProjectID, doc->ID, &*doc), true, opts);
}

std::unique_ptr<Command> app::runWaitCommand() {
  auto cmd = std::make_unique<Command>(
      "wait", "Wait for the end of a run and exit with its verdict (for CI)",
      fmt::format("Follows a run (run.get every --poll) until it ends, prints a summary (verdict, failed thresholds, "
                  "links to the run and its report) and exits with the verdict: {}. A preflight (run preflight) is "
                  "judged by its result: {} passed, {} failed or incomplete. An interrupt never stops a run this "
                  "command did not start. -o json prints the summary document (schema ferrovane.run-wait.v1). Needs "
                  "the permission run.read.",
                  followExits(false), exitOK, exitPreflightNotPassed));
  cmd->args = noArgs();
  struct state {
    std::string projectId, runId;
    waitOptions opts;
  };
  auto st = std::make_shared<state>();
  cmd->flags().addString("project-id", 0, &st->projectId, "", "Project id (required)");
  cmd->flags().addString("run-id", 0, &st->runId, "", "Run id (required; see run list)");
  addWaitFlags(*cmd, st->opts, false);
  cmd->run = [this, st](Command& c, const Args&) -> Error {
    if (st->projectId.empty() || st->runId.empty()) {
      return usageError("missing required input: --project-id, --run-id");
    }
    if (Error err = st->opts.check(c, false)) return err;
    auto apiClient = client();
    if (!apiClient) return apiClient.error();
    checkServer(c.context(), &*apiClient);
    return follow(c.context(), *apiClient, unreadRun(st->projectId, st->runId), false, st->opts);
  };
  return cmd;
}

}  // namespace ferrovane::cli
