#include "internal/cli/gate/verdict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal/cli/client.h"
#include "internal/cli/exit_codes.h"
#include "internal/cli/pages.h"
#include "internal/cli/safe.h"
#include "internal/platform/json/ordered.h"
#include "internal/platform/core/rfc3339.h"

namespace ferrovane::cli {

namespace {

constexpr std::string_view kTimeMetrics[] = {
    "http_req_duration",        "http_req_blocked", "http_req_connecting", "http_req_tls_handshaking",
    "http_req_sending",         "http_req_waiting", "http_req_receiving",  "iteration_duration",
    "group_duration",           "ws_connecting",    "ws_session_duration", "grpc_req_duration",
    "browser_http_req_duration"};

// The summary's strings keep <, > and & as they are.
struct orderedObject : json::OrderedObject {
  orderedObject() : json::OrderedObject(false) {}
};

std::string value(const json::Value& v) {
  auto written = json::write(v, json::WriteOptions{.indent = true, .escapeHTML = false});
  return written ? *written : "null";
}

std::string list(const std::vector<std::string>& rendered) {
  if (rendered.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    out += "  " + orderedObject::nested(rendered[i]);
    out += i + 1 < rendered.size() ? ",\n" : "\n";
  }
  return out + "]";
}

std::string reasonJSON(const reason& r) {
  orderedObject o;
  o.text("code", r.Code);
  if (!r.Params.empty()) o.add("params", value(json::Value(r.Params)));
  return o.str();
}

std::string findingJSON(const preflightFinding& f) {
  orderedObject o;
  o.text("severity", f.Severity);
  o.text("code", f.Code);
  if (!f.Flow.empty()) o.text("flow", f.Flow);
  if (!f.Step.empty()) o.text("step", f.Step);
  if (!f.Label.empty()) o.text("label", f.Label);
  if (f.VU) o.add("vu", std::to_string(*f.VU));
  if (f.Iteration) o.add("iteration", std::to_string(*f.Iteration));
  return o.str();
}

// The shortest digits that read back to `d`, never with an exponent.
std::string plainNumber(double d) { return json::scalarString(json::Value(d)); }

// The plain text of a parameter value (or list element).
std::string plainText(const json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNumber()) return plainNumber(v.toDouble());
  if (v.isBool()) return v.asBool() ? "true" : "false";
  auto compact = json::write(v, json::WriteOptions{.indent = false, .escapeHTML = false});
  return compact ? *compact : std::string();
}

std::string findingText(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"preflight.step_failed", "A step failed for every virtual user"},
      {"preflight.second_iteration_failed", "A step failed from the second iteration on: a value works only once"},
      {"preflight.second_vu_failed",
       "A step failed for the second virtual user only: two virtual users share what they cannot share"},
      {"preflight.intermittent", "A step failed now and then"},
      {"preflight.script_error", "The script stopped with an error"},
      {"preflight.dataset_exhausted", "A dataset ran out of rows"},
      {"preflight.no_iteration", "No iteration ran"},
  };
  for (auto [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  return {};
}

}  // namespace

int verdictExit(bool allowNoVerdict, const runDoc& doc) {
  if (doc.Status == "failed") return exitTechnicalFailure;
  if (doc.Status == "aborted" && doc.StopReason != "threshold") return exitStopped;
  if (doc.isPreflight()) return doc.result && doc.result->Status == "passed" ? exitOK : exitPreflightNotPassed;
  if (doc.Verdict == "pass") return exitOK;
  if (doc.Verdict == "fail") return exitVerdictFail;
  if (doc.Status == "aborted") return exitVerdictFail;
  if (doc.Verdict == "inconclusive") return exitInconclusive;
  return allowNoVerdict ? exitOK : exitNoVerdict;
}

int exitOf(endState state, bool allowNoVerdict, const runDoc& doc) {
  switch (state) {
    case endState::timedOut:
      return exitTimeout;
    case endState::interrupted:
      return exitInterrupted;
    case endState::ended:
      break;
  }
  return verdictExit(allowNoVerdict, doc);
}

std::optional<preflightSummary> preflightOf(const runDoc& doc) {
  if (!doc.isPreflight()) return std::nullopt;
  preflightSummary p;
  if (doc.result) {
    p.Status = doc.result->Status;
    p.Findings = doc.result->Findings;
  } else {
    p.Status = "unknown";
  }
  return p;
}

Summary summary(const client& apiClient, int exitCode, const runDoc& doc) {
  Summary s;
  s.RunID = doc.ID;
  s.ProjectID = doc.ProjectID;
  s.Number = doc.Number;
  s.Status = doc.Status.empty() ? "unknown" : doc.Status;
  // Every document read has a status (an answer without one is refused).
  s.NeverRead = doc.Status.empty();
  if (!doc.Verdict.empty()) s.Verdict = doc.Verdict;
  s.VerdictReasons = doc.VerdictReasons;
  s.StopReason = doc.StopReason;
  s.ErrorCode = doc.ErrorCode;
  for (const auto& t : doc.Thresholds) {
    if (t.Status == "fail") s.FailedThresholds.push_back({t.Metric, t.Key, t.Expression, t.Value, t.JudgedBy});
  }
  s.Warnings = doc.Warnings;
  s.Links.Run = pageURL(apiClient.baseURL, "app.project.run", doc.ProjectID, doc.ID);
  auto start = doc.RunningAt ? doc.RunningAt : doc.StartedAt;
  if (start) s.StartedAt = formatRFC3339(*start);
  if (doc.FinishedAt) s.FinishedAt = formatRFC3339(*doc.FinishedAt);
  if (start && doc.FinishedAt && *doc.FinishedAt >= *start) {
    s.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(*doc.FinishedAt - *start).count();
  }
  s.ExitCode = exitCode;
  s.Preflight = preflightOf(doc);
  return s;
}

std::string stopText(std::string_view stopReason) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"user", "by a user"},
      {"threshold", "by a threshold"},
      {"emergency_stop", "emergency stop of the platform"},
      {"script", "by the script"},
      {"timeout", "past its planned duration"},
      {"organization_deleted", "organization deleted"},
      {"platform", "by the platform"},
      {"size", "more virtual users than admitted"},
  };
  if (stopReason.empty()) return "before its end";
  for (auto [code, text] : kTexts) {
    if (code == stopReason) return std::string(text);
  }
  return safeLine(stopReason);
}

std::string outcome(endState state, const Summary& s) {
  if (state == endState::timedOut) return "wait timeout";
  if (state == endState::interrupted) return "interrupted";
  if (s.ExitCode == 22) return "no verdict";
  if (s.ExitCode == 23) return "stopped (" + stopText(s.StopReason) + ")";
  if (s.ExitCode == 24) {
    if (s.ErrorCode.empty()) return "technical failure";
    return "technical failure (" + safeLine(s.ErrorCode) + ")";
  }
  if (s.Preflight) return "preflight " + safeLine(s.Preflight->Status);
  if (s.Verdict) return safeLine(*s.Verdict);
  return "no verdict";
}

namespace {

// "Run #42"; a run never read whose number is not known (runs are numbered
// from 1) by its id.
std::string runName(const Summary& s) {
  if (s.NeverRead && s.Number == 0) return s.RunID.empty() ? "Run" : "Run " + safeLine(s.RunID);
  return fmt::format("Run #{}", s.Number);
}

}  // namespace

std::string headline(endState state, const Summary& s) {
  if (s.NeverRead) return fmt::format("{} never read: {}", runName(s), outcome(state, s));
  return fmt::format("Run #{} {}: {}", s.Number, safeLine(s.Status), outcome(state, s));
}

std::string thresholdName(const failedThreshold& t) { return t.Key.empty() ? t.Metric : t.Key; }

std::string judgedText(std::string_view judgedBy) {
  return judgedBy == "engine" ? "judged by the test engine" : "judged by the server";
}

std::string observed(const failedThreshold& t) {
  if (!t.Observed) return "no value";
  const double v = *t.Observed;
  std::string text;
  if (v == 0) {
    text = "0";
  } else if (std::fabs(v) >= 10) {
    text = fmt::format("{:.0f}", v);
  } else {
    text = plainNumber(v);
    if (text.size() > 6) {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
      text = ec == std::errc() ? std::string(buf, end) : fmt::format("{:.4g}", v);
    }
  }
  if (std::ranges::find(kTimeMetrics, t.Metric) != std::end(kTimeMetrics)) text += " ms";
  return text;
}

std::string param(const json::Object& params, std::string_view name, const sanitizer& clean) {
  auto it = params.find(name);
  if (it == params.end() || it->second.isNull()) return "";
  const json::Value& v = it->second;
  if (v.isNumber()) return plainNumber(v.toDouble());
  if (v.isArray()) {
    std::string out;
    for (const auto& element : v.asArray()) {
      if (!out.empty()) out += ", ";
      if (element.isString() && element.asString() == "builtin")
        out += "the built-in generator";
      else
        out += clean(plainText(element));
    }
    return out;
  }
  return clean(plainText(v));
}

std::string reasonText(std::string_view code, const json::Object& params, const sanitizer& clean) {
  auto detail = [&] {
    std::string metric = param(params, "metric", clean), expression = param(params, "expression", clean);
    if (metric.empty()) return expression;
    if (expression.empty()) return metric;
    return metric + " " + expression;
  };
  if (code == "data_lost") {
    return "Some measurements were lost (" + param(params, "batches", clean) + " batches): the figures may be wrong";
  }
  if (code == "clock_skew") return "The clock of the load generators drifted in " + param(params, "locations", clean);
  if (code == "k6_disagrees") return "The test engine and the server disagree on " + detail() + " (counted as failed)";
  if (code == "not_executed") return "The test never started, so there is no verdict";
  if (code == "size_stopped") return "The test did not run the virtual users it was started with";
  if (code == "no_thresholds") return "The test configuration has no threshold, so there is no verdict";
  if (code == "data_incomplete") {
    return "Not all measurements arrived in time from " + param(params, "locations", clean);
  }
  if (code == "runner_outdated") {
    return "A load generator cannot confirm that every measurement arrived (" + param(params, "locations", clean) + ")";
  }
  if (code == "verdict_revised") return "The verdict was updated after late measurements";
  if (code == "k6_marked_failed") return "The script marked the test as failed";
  if (code == "threshold_failed") return "A threshold failed: " + detail();
  if (code == "evaluation_failed") return "The thresholds could not be checked at the end of the test";
  if (code == "technical_failure") return "The test failed for a technical reason";
  if (code == "threshold_no_data") return "A threshold passed only because its metric had no measurement: " + detail();
  if (code == "k6_threshold_failed") return "The test engine found a threshold crossed: " + detail();
  if (code == "k6_thresholds_failed") return "The test engine reported that a threshold failed";
  if (code == "stopped_by_threshold") {
    std::string text = "A threshold that stops the run failed, so the test was stopped: " + detail();
    if (text.ends_with(": ")) text.resize(text.size() - 2);
    return text;
  }
  if (code == "threshold_not_judged") return "A threshold could not be checked: " + detail();
  return clean(code);
}

std::string summaryJSON(const Summary& s) {
  orderedObject o;
  o.text("schema", s.Schema);
  o.text("runId", s.RunID);
  o.text("projectId", s.ProjectID);
  o.add("number", std::to_string(s.Number));
  o.text("status", s.Status);
  o.add("verdict", s.Verdict ? o.quoted(*s.Verdict) : std::string("null"));
  std::vector<std::string> reasons;
  for (const auto& r : s.VerdictReasons) reasons.push_back(reasonJSON(r));
  o.add("verdictReasons", list(reasons));
  if (!s.StopReason.empty()) o.text("stopReason", s.StopReason);
  if (!s.ErrorCode.empty()) o.text("errorCode", s.ErrorCode);
  std::vector<std::string> thresholds;
  for (const auto& t : s.FailedThresholds) {
    orderedObject th;
    th.text("metric", t.Metric);
    if (!t.Key.empty()) th.text("key", t.Key);
    th.text("expression", t.Expression);
    if (t.Observed) th.add("observed", value(json::Value(*t.Observed)));
    th.text("judgedBy", t.JudgedBy);
    thresholds.push_back(th.str());
  }
  o.add("failedThresholds", list(thresholds));
  if (!s.Warnings.empty()) o.add("warnings", value(json::Value(json::Array(s.Warnings))));
  orderedObject links;
  links.text("run", s.Links.Run);
  if (!s.Links.Report.empty()) links.text("report", s.Links.Report);
  o.add("links", links.str());
  if (!s.StartedAt.empty()) o.text("startedAt", s.StartedAt);
  if (!s.FinishedAt.empty()) o.text("finishedAt", s.FinishedAt);
  if (s.DurationSeconds) o.add("durationSeconds", std::to_string(*s.DurationSeconds));
  o.add("exitCode", std::to_string(s.ExitCode));
  if (s.Preflight) {
    orderedObject p;
    p.text("status", s.Preflight->Status);
    std::vector<std::string> findings;
    for (const auto& f : s.Preflight->Findings) findings.push_back(findingJSON(f));
    p.add("findings", list(findings));
    o.add("preflight", p.str());
  }
  return jsonSafe(o.str() + "\n");
}

std::vector<std::string> preflightLines(const preflightSummary& p, const sanitizer& clean) {
  std::vector<std::string> lines;
  for (const auto& f : p.Findings) {
    if (f.Code == "preflight.passed") continue;
    if (lines.size() == 10) {
      lines.push_back(fmt::format("and {} more on the page of the run", p.Findings.size() - 10));
      break;
    }
    std::string text = findingText(f.Code);
    if (text.empty()) text = clean(f.Code);
    std::vector<std::string> details;
    if (!f.Flow.empty()) details.push_back("flow " + clean(f.Flow));
    const std::string& step = f.Label.empty() ? f.Step : f.Label;
    if (!step.empty()) details.push_back("step " + clean(step));
    if (!details.empty()) text += " (" + fmt::format("{}", fmt::join(details, ", ")) + ")";
    lines.push_back(std::move(text));
  }
  return lines;
}

}  // namespace ferrovane::cli
