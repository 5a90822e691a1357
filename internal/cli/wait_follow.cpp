#include "internal/cli/wait_follow.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/catalog.h"
#include "internal/platform/cmdline/duration.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/cli/errors.h"
#include "internal/platform/http/http.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kTransientLimit = 300s;
constexpr auto kSettleLimit = 90s;
constexpr auto kStopWait = 60s;
constexpr auto kStopPoll = 5s;
constexpr auto kInterruptBudget = 90s;

// A member of the wrong type makes the whole document unreadable; null and
// absent members leave the field as it is.
struct reader {
  const json::Value& object;
  bool ok = true;

  const json::Value* member(std::string_view key) {
    const json::Value* v = object.find(key);
    return v && !v->isNull() ? v : nullptr;
  }
  void text(std::string_view key, std::string& out) {
    if (const auto* v = member(key)) {
      if (v->isString())
        out = v->asString();
      else
        ok = false;
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const auto* v = member(key)) {
      if (v->isBool())
        out = v->asBool();
      else
        ok = false;
    }
  }
  static std::optional<std::int64_t> integer(const json::Value& v) {
    if (v.kind() == json::Value::Kind::Int) return v.asInt();
    if (v.kind() == json::Value::Kind::Number) {
      std::int64_t n = 0;
      const auto& t = v.numberText();
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && end == t.data() + t.size()) return n;
    }
    return std::nullopt;
  }
  void whole(std::string_view key, std::int64_t& out) {
    std::optional<std::int64_t> o;
    optionalWhole(key, o);
    if (o) out = *o;
  }
  void optionalWhole(std::string_view key, std::optional<std::int64_t>& out) {
    if (const auto* v = member(key)) {
      if (auto n = integer(*v))
        out = n;
      else
        ok = false;
    }
  }
  void time(std::string_view key, std::optional<timePoint>& out) {
    if (const auto* v = member(key)) {
      if (v->isString()) out = parseRFC3339(v->asString());
      if (!out) ok = false;
    }
  }
  template <class T, class F>
  void list(std::string_view key, std::vector<T>& out, F each) {
    if (const auto* v = member(key)) {
      if (!v->isArray()) {
        ok = false;
        return;
      }
      for (const auto& item : v->asArray()) {
        if (item.isNull()) {
          out.emplace_back();
          continue;
        }
        if (!item.isObject()) {
          ok = false;
          return;
        }
        reader r{item};
        T element;
        each(r, element);
        if (!r.ok) {
          ok = false;
          return;
        }
        out.push_back(std::move(element));
      }
    }
  }
};

void readFinding(reader& r, preflightFinding& f) {
  r.text("severity", f.Severity);
  r.text("code", f.Code);
  r.text("flow", f.Flow);
  r.text("step", f.Step);
  r.text("label", f.Label);
  r.optionalWhole("vu", f.VU);
  r.optionalWhole("iteration", f.Iteration);
}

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

}  // namespace

bool runDoc::isPreflight() const { return Preflight && !Preflight->isNull(); }

Result<runDoc> parseRunDoc(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->isObject()) return fail(newError("not a JSON object"));
  reader r{*parsed};
  runDoc d;
  r.text("id", d.ID);
  r.text("projectId", d.ProjectID);
  r.whole("number", d.Number);
  r.text("status", d.Status);
  r.text("verdict", d.Verdict);
  r.list("verdictReasons", d.VerdictReasons, [](reader& rr, reason& out) {
    rr.text("code", out.Code);
    if (const auto* p = rr.member("params")) {
      if (p->isObject())
        out.Params = p->asObject();
      else
        rr.ok = false;
    }
  });
  r.text("stopReason", d.StopReason);
  r.text("errorCode", d.ErrorCode);
  r.list("thresholds", d.Thresholds, [](reader& rr, thresholdDoc& out) {
    rr.text("metric", out.Metric);
    rr.text("key", out.Key);
    rr.text("expression", out.Expression);
    rr.text("status", out.Status);
    if (const auto* v = rr.member("value")) {
      if (v->isNumber())
        out.Value = v->toDouble();
      else
        rr.ok = false;
    }
    rr.text("judgedBy", out.JudgedBy);
  });
  if (const auto* w = r.member("warnings")) {
    if (w->isArray())
      d.Warnings = w->asArray();
    else
      r.ok = false;
  }
  r.text("origin", d.Origin);
  r.list("locations", d.Locations, [](reader& rr, locationDoc& out) {
    rr.text("country", out.Country);
    rr.whole("percent", out.Percent);
  });
  r.boolean("holding", d.Holding);
  r.boolean("waitingForGenerator", d.WaitingForGenerator);
  r.optionalWhole("virtualUsers", d.VirtualUsers);
  r.whole("maxVUs", d.MaxVUs);
  r.time("startedAt", d.StartedAt);
  r.time("runningAt", d.RunningAt);
  r.time("finishedAt", d.FinishedAt);
  if (const auto* p = parsed->find("preflight")) d.Preflight = *p;
  if (!r.ok) return fail(newError("not a run document"));
  return d;
}

Result<preflightDoc> parsePreflightDoc(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->isObject()) return fail(newError("not a JSON object"));
  reader r{*parsed};
  preflightDoc d;
  r.text("status", d.Status);
  r.boolean("complete", d.Complete);
  r.list("findings", d.Findings, readFinding);
  if (!r.ok) return fail(newError("not a preflight result"));
  return d;
}

bool terminal(std::string_view status) { return status == "finished" || status == "failed" || status == "aborted"; }

json::Object runInput(std::string_view projectId, std::string_view runId) {
  return json::Object{{"projectId", json::Value(projectId)}, {"runId", json::Value(runId)}};
}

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

runDoc unreadRun(std::string_view projectId, std::string_view runId, const runDoc* startAnswer) {
  runDoc doc;
  doc.ID = runId;
  doc.ProjectID = projectId;
  if (startAnswer) {
    doc.Number = startAnswer->Number;
    doc.Preflight = startAnswer->Preflight;
  }
  return doc;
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
    if (a.env.Sleep(ctx, delay)) {
      return watchResult{endState::interrupted, interrupted(a, apiClient, projectId, runId, started, last, opts)};
    }
  }
}

}  // namespace ferrovane::cli
