#include "internal/cli/gate/follow.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/platform/cmdline/duration.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/cli/errors.h"
#include "internal/platform/http/http.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/cli/gate/live_view.h"
#include "internal/cli/gate/run_series.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kTransientLimit = 300s;
constexpr auto kSettleLimit = 90s;
constexpr auto kStopWait = 60s;
constexpr auto kStopPoll = 5s;
constexpr auto kInterruptBudget = 90s;
// The most the series of one poll may take; never more than half the wait
// before the next read of the run, so that reads keep their pace.
constexpr auto kSeriesLimit = 1500ms;

void print(app& a, std::string_view text) { (void)a.env.Stderr->write(text); }

// `t` plus `d`; a sum the clock cannot hold is the clock's end (no deadline).
timePoint later(timePoint t, std::chrono::nanoseconds d) {
  auto step = std::chrono::duration_cast<timePoint::duration>(d);
  if (step.count() > 0 && t.time_since_epoch().count() > timePoint::max().time_since_epoch().count() - step.count()) {
    return timePoint::max();
  }
  return t + step;
}

// The time from `now` until `t`, at most what nanoseconds hold.
std::chrono::nanoseconds until(timePoint t, timePoint now) {
  if (t <= now) return std::chrono::nanoseconds(0);
  auto left = t.time_since_epoch().count();
  auto from = now.time_since_epoch().count();
  if (from < 0 && left > timePoint::max().time_since_epoch().count() + from) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
}

// The end of the 90 seconds a late verdict gets.
timePoint settleLimit(timePoint firstTerminal, const runDoc& doc) {
  timePoint limit = firstTerminal + kSettleLimit;
  if (doc.FinishedAt && *doc.FinishedAt + kSettleLimit < limit) limit = *doc.FinishedAt + kSettleLimit;
  return limit;
}

// The live view of one follow: while it is up it takes the place of the
// error stream, so that every line the follow prints goes above the block;
// it is erased when the follow ends, before anything else is printed.
class liveFollow {
 public:
  liveFollow(app& a, const client& apiClient, std::string projectId, std::string runId)
      : a_(a),
        apiClient_(apiClient),
        projectId_(std::move(projectId)),
        runId_(std::move(runId)),
        terminal_(a.env.Stderr),
        unicode_(unicodeTerminal(a.env)),
        view_(*a.env.Stderr, a.env.StderrColumns) {
    a_.env.Stderr = &view_;
  }
  ~liveFollow() {
    view_.erase();
    a_.env.Stderr = terminal_;
  }
  liveFollow(const liveFollow&) = delete;
  liveFollow& operator=(const liveFollow&) = delete;

  // Reads the series (best effort, within a part of `wait`) and draws the block.
  void show(const Context& ctx, const runDoc& doc, std::chrono::nanoseconds wait) {
    if (doc.Status == "running" || doc.Status == "stopping") {
      auto limit = std::min<std::chrono::nanoseconds>(kSeriesLimit, wait / 2);
      runSeries fresh = readRunSeries(a_, ctx, apiClient_, projectId_, runId_, limit);
      // A series that did not come this time keeps the last one that did.
      for (auto part : {&runSeries::vus, &runSeries::requestRate, &runSeries::p95, &runSeries::errorRate}) {
        if (!(fresh.*part).empty()) series_.*part = std::move(fresh.*part);
      }
    }
    if (ctx.done()) return;
    view_.draw(liveLines(doc, series_, runElapsed(doc, series_, a_.env.Now()), view_.room(), unicode_));
  }

 private:
  app& a_;
  const client& apiClient_;
  std::string projectId_, runId_;
  Writer* terminal_;
  bool unicode_;
  liveView view_;
  runSeries series_;
};

}  // namespace

std::chrono::nanoseconds retryAfter(std::string_view header, timePoint now) {
  header = text::trimSpace(header, " \t\r\n");
  if (header.empty()) return {};
  auto delay = parseRetryAfter(header, now);
  return delay && delay->count() > 0 ? *delay : std::chrono::nanoseconds{0};
}

runRead getRun(app& a, const Context& ctx, const client& apiClient, std::string_view projectId,
               std::string_view runId) {
  runRead out;
  auto operation = a.op("run.get");
  if (!operation) {
    out.err = operation.error();
    return out;
  }
  auto answer = apiClient.call(ctx, runInput(projectId, runId), *operation);
  if (!answer) {
    out.err = answer.error();
    return out;
  }
  if (answer->status != 200) {
    out.delay = retryAfter(answer->retryAfter, a.env.Now());
    out.err = apiError(answer->status, answer->body, answer->retryAfter, answer->server);
    return out;
  }
  auto doc = parseRunDoc(answer->body);
  if (!doc || doc->Status.empty()) {
    out.err = makeExitError(exitFailure, "run.get: unexpected answer");
    return out;
  }
  out.doc = std::move(*doc);
  return out;
}

Result<preflightDoc> preflightResult(app& a, const Context& ctx, const client& apiClient, std::string_view projectId,
                                     std::string_view runId) {
  auto operation = a.op("run.preflight_result");
  if (!operation) return fail(operation.error());
  auto answer = apiClient.call(ctx, runInput(projectId, runId), *operation);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(apiError(answer->status, answer->body, answer->retryAfter, answer->server));
  auto doc = parsePreflightDoc(answer->body);
  if (!doc || doc->Status.empty()) return fail(makeExitError(exitFailure, "run.preflight_result: unexpected answer"));
  return doc;
}

bool settling(timePoint now, timePoint firstTerminal, const runDoc& doc) {
  if (doc.Verdict != "inconclusive") return false;
  bool late = std::ranges::any_of(doc.VerdictReasons,
                                  [](const reason& r) { return r.Code == "data_incomplete" || r.Code == "data_lost"; });
  if (!late) return false;
  return now < settleLimit(firstTerminal, doc);
}

bool ended(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
           runDoc& doc, timePoint now, timePoint firstTerminal, timePoint deadline) {
  if (doc.isPreflight() && doc.Status == "finished") {
    auto result = preflightResult(a, ctx, apiClient, projectId, runId);
    if (result)
      doc.result = std::move(*result);
    else
      doc.result.reset();
    return (doc.result && doc.result->Complete) || now >= deadline;
  }
  return !settling(now, firstTerminal, doc);
}

std::string stopError(const Result<callResult>& answer) {
  if (!answer) return errText(answer.error());
  return errText(apiError(answer->status, answer->body, answer->retryAfter, answer->server));
}

runDoc stop(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
            runDoc doc) {
  auto operation = a.op("run.stop");
  if (!operation) return doc;
  json::Object input = runInput(projectId, runId);
  input["mode"] = json::Value("graceful");
  auto answer = apiClient.call(ctx, input, *operation);
  if (!answer || (answer->status != 200 && answer->status != 409)) {
    print(a, fmt::format("Could not stop run #{}: {}\n", doc.Number, stopError(answer)));
    return doc;
  }
  print(a, fmt::format("Stop requested for run #{}\n", doc.Number));
  const timePoint limit = a.env.Now() + kStopWait;
  while (!terminal(doc.Status) && a.env.Now() < limit) {
    if (a.env.Sleep(ctx, kStopPoll)) break;
    auto read = getRun(a, ctx, apiClient, projectId, runId);
    if (!read.err) doc = std::move(read.doc);
  }
  return doc;
}

runDoc interrupted(app& a, const client& apiClient, std::string_view projectId, std::string_view runId, bool started,
                   runDoc doc, const waitOptions& opts) {
  // The command's context is gone: the stop gets a budget of its own.
  Context fresh = Context::background().withTimeout(kInterruptBudget);
  print(a, "Interrupted\n");
  if (doc.ID.empty()) {
    doc = runDoc{};
    doc.ID = runId;
    doc.ProjectID = projectId;
  }
  if (started && !opts.noStopOnInterrupt) doc = stop(a, fresh, apiClient, projectId, runId, std::move(doc));
  fresh.cancel();
  return doc;
}

runDoc timedOut(app& a, const Context& ctx, const client& apiClient, std::string_view projectId, std::string_view runId,
                runDoc doc, const waitOptions& opts) {
  print(a, fmt::format("Timeout: run {} not ended after {}\n", safeLine(runId), formatDuration(opts.timeout)));
  if (doc.ID.empty()) {
    doc = runDoc{};
    doc.ID = runId;
    doc.ProjectID = projectId;
  }
  if (opts.stopOnTimeout) doc = stop(a, ctx, apiClient, projectId, runId, std::move(doc));
  return doc;
}

std::string progressLine(const runDoc& doc) {
  std::string line = fmt::format("{} #{} ", doc.isPreflight() ? "Preflight" : "Run", doc.Number);
  const std::string& s = doc.Status;
  if (s == "queued") {
    line += doc.WaitingForGenerator ? "queued (waiting for a free load generator)" : "queued";
  } else if (s == "running") {
    line += fmt::format("running {} virtual users", doc.VirtualUsers ? *doc.VirtualUsers : doc.MaxVUs);
  } else if (s == "stopping") {
    line += doc.StopReason.empty() ? std::string("stopping") : "stopping (" + safeLine(doc.StopReason) + ")";
  } else if (s == "preparing") {
    line += "preparing";
    if (doc.Origin == "locations" && !doc.Locations.empty()) {
      line += " (";
      for (std::size_t i = 0; i < doc.Locations.size(); ++i) {
        if (i) line += ", ";
        line += fmt::format("{} {}%", safeLine(doc.Locations[i].Country), doc.Locations[i].Percent);
      }
      line += ")";
    }
    if (doc.Holding) line += ", holding before the load until run start-load";
  } else {
    line += safeLine(s);
  }
  return line;
}


Result<watchResult> watch(app& a, const Context& ctx, const client& apiClient, const runDoc& run, bool started,
                          const waitOptions& opts) {
  const std::string projectId = run.ProjectID, runId = run.ID;
  const timePoint deadline = later(a.env.Now(), opts.timeout);
  // Until a read succeeds, what was known before: the summary of a run
  // never read still names it.
  runDoc last = run;
  std::optional<std::string> lastLine;
  std::optional<timePoint> firstTerminal;
  // When the current run of passing troubles began (none: the last read worked).
  bool failing = false;
  timePoint failingSince{};
  std::optional<liveFollow> live;
  if (liveViewWanted(a.env, opts.noLiveView)) live.emplace(a, apiClient, projectId, runId);

  for (;;) {
    runRead read = getRun(a, ctx, apiClient, projectId, runId);
    if (ctx.done()) {
      return watchResult{endState::interrupted, interrupted(a, apiClient, projectId, runId, started, last, opts)};
    }

    if (read.err) {
      int code = exitCode(read.err);
      if (code == exitRateLimited) {
        auto wait = std::max(read.delay, opts.poll);
        auto whole = std::chrono::round<std::chrono::seconds>(wait);
        print(a, fmt::format("Rate limited by the server: next read in {}\n", formatDuration(whole)));
        failing = false;
      } else if (code == exitServerError || code == exitUnreachable) {
        timePoint now = a.env.Now();
        if (!failing) {
          failing = true;
          failingSince = now;
        }
        if (now - failingSince >= kTransientLimit) return fail(read.err);
        print(a, fmt::format("{}: retrying\n", errText(read.err)));
      } else {
        return fail(read.err);
      }
    } else {
      last = std::move(read.doc);
      std::string line = progressLine(last);
      if (line != lastLine) {
        print(a, line + "\n");
        lastLine = std::move(line);
      }
      failing = false;
      if (terminal(last.Status)) {
        timePoint now = a.env.Now();
        if (!firstTerminal) firstTerminal = now;
        if (ended(a, ctx, apiClient, projectId, runId, last, now, *firstTerminal, deadline)) {
          return watchResult{endState::ended, std::move(last)};
        }
      }
    }

    timePoint now = a.env.Now();
    const bool isTerminal = terminal(last.Status);
    if (!isTerminal && now >= deadline) {
      return watchResult{endState::timedOut, timedOut(a, ctx, apiClient, projectId, runId, std::move(last), opts)};
    }
    // No sleep goes past the deadline; once the run is terminal, none goes
    // past the moment it counts as ended either (a finished preflight at the
    // deadline, any other run when its verdict stops settling).
    timePoint wakeBy = deadline;
    if (isTerminal) {
      timePoint over = last.isPreflight() && last.Status == "finished" ? deadline : settleLimit(*firstTerminal, last);
      // Only reads that failed get here after that moment: the last reading stands.
      if (now >= over) return watchResult{endState::ended, std::move(last)};
      if (now >= deadline || over < deadline) wakeBy = over;
    }
    auto delay = std::max(opts.poll, read.delay);
    delay = std::max(std::min(delay, until(wakeBy, now)), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    if (live && !read.err) {
      // The view takes its time out of the wait: the next read of the run
      // comes when it would without it.
      live->show(ctx, last, delay);
      auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(a.env.Now() - now);
      if (spent > std::chrono::nanoseconds(0)) {
        delay = std::max(delay - spent, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
      }
    }
    if (a.env.Sleep(ctx, delay)) {
      return watchResult{endState::interrupted, interrupted(a, apiClient, projectId, runId, started, last, opts)};
    }
  }
}

}  // namespace ferrovane::cli
