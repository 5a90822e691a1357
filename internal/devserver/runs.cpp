#include "internal/devserver/runs.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace ferrovane::devserver {

namespace {

const char* const kOutcomes[] = {"pass", "fail", "inconclusive", "none", "aborted", "failed", "never"};

double numberAt(const json::Object& o, const char* key, double fallback = 0) {
  auto it = o.find(key);
  return it != o.end() && it->second.isNumber() ? it->second.toDouble() : fallback;
}

std::string textAt(const json::Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->second.isString() ? it->second.asString() : std::string();
}

void setOrErase(json::Object& o, const char* key, const std::string& text) {
  if (text.empty()) o.erase(key);
  else o[key] = text;
}

json::Value reason(std::string code, json::Object params = {}) {
  json::Object r{{"code", std::move(code)}};
  if (!params.empty()) r["params"] = std::move(params);
  return r;
}

json::Object& sim(json::Object& run) { return run["_sim"].asObject(); }

bool isPreflightRun(const json::Object& run) {
  auto it = run.find("preflight");
  return it != run.end() && !it->second.isNull();
}

// The first threshold, as the one a failing run reports.
json::Object firstThreshold(const json::Object& run) {
  auto it = run.find("thresholds");
  if (it != run.end() && it->second.isArray() && !it->second.asArray().empty() && it->second.asArray()[0].isObject())
    return it->second.asArray()[0].asObject();
  return {};
}

void judgeThresholds(json::Object& run, const std::string& first, const std::string& rest) {
  auto it = run.find("thresholds");
  if (it == run.end() || !it->second.isArray()) return;
  bool isFirst = true;
  for (auto& t : it->second.asArray()) {
    if (!t.isObject()) continue;
    const std::string& status = isFirst ? first : rest;
    t.asObject()["status"] = status;
    if (status == "pass") t.asObject()["value"] = 312.5;
    if (status == "fail") t.asObject()["value"] = 612.5;
    isFirst = false;
  }
}

void finishWith(json::Object& run, const std::string& kind, const std::string& stopReason) {
  json::Array reasons;
  std::string verdict;
  json::Object first = firstThreshold(run);
  json::Object detail{{"metric", first.count("metric") ? first["metric"] : json::Value("")},
                      {"expression", first.count("expression") ? first["expression"] : json::Value("")}};
  bool hasThresholds = !first.empty();
  if (kind == "pass" && hasThresholds) {
    verdict = "pass";
    judgeThresholds(run, "pass", "pass");
  } else if (kind == "fail" && hasThresholds) {
    verdict = "fail";
    judgeThresholds(run, "fail", "pass");
    reasons.push_back(reason("threshold_failed", detail));
  } else if (kind == "inconclusive") {
    verdict = "inconclusive";
    judgeThresholds(run, "pass", "pass");
    reasons.push_back(reason("data_incomplete", {{"locations", json::Array{"builtin"}}}));
  } else if (kind == "aborted" && stopReason == "threshold" && hasThresholds) {
    verdict = "fail";
    judgeThresholds(run, "fail", "pending");
    reasons.push_back(reason("stopped_by_threshold", detail));
  } else if (kind == "failed") {
    reasons.push_back(reason("technical_failure"));
  } else if (!hasThresholds && (kind == "pass" || kind == "fail" || kind == "none")) {
    reasons.push_back(reason("no_thresholds"));
  }
  setOrErase(run, "verdict", verdict);
  run["verdictReasons"] = std::move(reasons);
}

}  // namespace

std::string formatTime(double epochSeconds) {
  auto ms = static_cast<std::int64_t>(std::floor(epochSeconds * 1000));
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

Result<Outcome> parseOutcome(const json::Value& body) {
  Outcome out;
  out.kind = body.stringAt("outcome");
  bool known = false;
  for (const char* k : kOutcomes) known = known || out.kind == k;
  if (!known) return fail(errorf("unknown outcome {:?}", out.kind));
  out.errorCode = body.stringAt("errorCode");
  out.stopReason = body.stringAt("stopReason");
  if (out.kind == "failed" && out.errorCode.empty()) out.errorCode = "run.engine_failed";
  if (out.kind == "aborted" && out.stopReason.empty()) out.stopReason = "threshold";
  return out;
}

json::Value outcomeValue(const Outcome& outcome) {
  json::Object o{{"outcome", outcome.kind}};
  if (!outcome.errorCode.empty()) o["errorCode"] = outcome.errorCode;
  if (!outcome.stopReason.empty()) o["stopReason"] = outcome.stopReason;
  return o;
}

json::Object newRun(const json::Object& input, std::string id, std::string projectId, int number, bool preflight,
                    const Outcome& outcome, const json::Array& thresholds, double now) {
  json::Object run;
  for (const char* key : {"scenarioId", "version", "testConfigId", "environmentId", "preflightRunId"}) {
    if (auto it = input.find(key); it != input.end()) run[key] = it->second;
  }
  run["id"] = std::move(id);
  run["projectId"] = std::move(projectId);
  run["number"] = number;
  run["status"] = "queued";
  run["verdictReasons"] = json::Array{};
  run["warnings"] = json::Array{};
  run["origin"] = "builtin";
  run["locations"] = json::Array{json::Object{{"country", "builtin"}, {"percent", 100}}};
  run["holding"] = false;
  run["waitingForGenerator"] = false;
  std::int64_t vus = preflight ? 2 : 10;
  if (auto it = input.find(preflight ? "vus" : "virtualUsers"); it != input.end() && it->second.isNumber())
    vus = static_cast<std::int64_t>(it->second.toDouble());
  run["virtualUsers"] = vus;
  run["maxVUs"] = 0;
  run["createdAt"] = formatTime(now);
  if (preflight) {
    std::int64_t iterations = 1;
    if (auto it = input.find("iterations"); it != input.end() && it->second.isNumber())
      iterations = static_cast<std::int64_t>(it->second.toDouble());
    run["preflight"] = json::Object{{"vus", vus}, {"iterations", iterations}};
    run["thresholds"] = json::Array{};
  } else {
    json::Array docs;
    if (outcome.kind != "none") {
      for (const auto& t : thresholds) {
        json::Object doc = t.isObject() ? t.asObject() : json::Object{};
        doc["status"] = "pending";
        if (!doc.count("judgedBy")) doc["judgedBy"] = "server";
        if (!doc.count("key") && doc.count("metric")) doc["key"] = doc["metric"];
        docs.push_back(std::move(doc));
      }
    }
    run["thresholds"] = std::move(docs);
  }
  run["_sim"] = json::Object{{"createdAt", now}, {"outcome", outcomeValue(outcome)}};
  return run;
}

bool isTerminal(const json::Object& run) {
  std::string status = textAt(run, "status");
  return status == "finished" || status == "failed" || status == "aborted";
}

void advance(json::Object& run, double now) {
  if (isTerminal(run)) return;
  const json::Object& state = sim(run);
  double created = numberAt(state, "createdAt");
  json::Value outcomeDoc = state.count("outcome") ? state.at("outcome") : json::Value(json::Object{});
  std::string kind(outcomeDoc.stringAt("outcome"));
  std::string stopReason(outcomeDoc.stringAt("stopReason"));
  std::optional<double> stopAt;
  if (auto it = state.find("stopAt"); it != state.end() && it->second.isNumber()) stopAt = it->second.toDouble() - created;
  double t = now - created;
  double runEnd = kQueuedSeconds + kPreparingSeconds + (isPreflightRun(run) ? kPreflightRunningSeconds : kRunningSeconds);
  bool never = kind == "never";
  bool userStop = stopAt && (never || *stopAt < runEnd);
  double activeUntil = userStop ? std::max(*stopAt, 0.0) : (never ? t + 1 : runEnd);
  double active = std::min(t, activeUntil);

  std::string status = "queued";
  if (active >= kQueuedSeconds) {
    status = "preparing";
    run["startedAt"] = formatTime(created + kQueuedSeconds);
  }
  if (active >= kQueuedSeconds + kPreparingSeconds) {
    status = "running";
    run["runningAt"] = formatTime(created + kQueuedSeconds + kPreparingSeconds);
    run["maxVUs"] = run["virtualUsers"];
  }
  if (t >= activeUntil) {
    // The active part is over: stop, fail or wind down.
    if (userStop) stopReason = "user";
    if (!userStop && kind == "failed") {
      status = "failed";
      run["errorCode"] = textAt(outcomeDoc.asObject(), "errorCode");
      run["finishedAt"] = formatTime(created + activeUntil);
      finishWith(run, kind, "");
    } else if (t < activeUntil + kStoppingSeconds) {
      status = "stopping";
      if (userStop || kind == "aborted") setOrErase(run, "stopReason", stopReason);
    } else {
      run["finishedAt"] = formatTime(created + activeUntil + kStoppingSeconds);
      if (userStop || kind == "aborted") {
        status = "aborted";
        setOrErase(run, "stopReason", stopReason);
        finishWith(run, userStop ? "stopped" : kind, stopReason);
      } else {
        status = "finished";
        finishWith(run, isPreflightRun(run) ? "preflight" : kind, "");
      }
    }
  }
  run["status"] = status;
}

bool requestStop(json::Object& run, double now) {
  advance(run, now);
  if (isTerminal(run)) return false;
  json::Object& state = sim(run);
  if (!state.count("stopAt")) state["stopAt"] = now;
  advance(run, now);
  return true;
}

json::Value preflightResult(const json::Object& run, double now) {
  json::Object copy = run;
  advance(copy, now);
  json::Object result{{"status", "running"}, {"complete", false}, {"findings", json::Array{}}};
  if (!isTerminal(copy)) return result;
  std::string kind(sim(copy).at("outcome").stringAt("outcome"));
  result["complete"] = true;
  if (textAt(copy, "status") != "finished") {
    result["status"] = "failed";
  } else if (kind == "fail") {
    result["status"] = "failed";
    result["findings"] = json::Array{json::Object{{"severity", "error"},
                                                  {"code", "http.status_5xx"},
                                                  {"flow", "main"},
                                                  {"step", "step-1"},
                                                  {"label", "GET /"},
                                                  {"vu", 1},
                                                  {"iteration", 0}}};
  } else if (kind == "inconclusive") {
    result["status"] = "incomplete";
  } else {
    result["status"] = "passed";
  }
  return result;
}

bool preflightPassed(const json::Object& run, double now) {
  return isPreflightRun(run) && preflightResult(run, now).stringAt("status") == "passed";
}

namespace {

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string junitReport(const json::Object& run) {
  std::string cases;
  int tests = 0, failures = 0;
  if (auto it = run.find("thresholds"); it != run.end() && it->second.isArray()) {
    for (const auto& t : it->second.asArray()) {
      std::string name = std::string(t.stringAt("key")) + " " + std::string(t.stringAt("expression"));
      ++tests;
      cases += fmt::format("    <testcase classname=\"thresholds\" name=\"{}\">", xmlEscape(name));
      if (t.stringAt("status") == "fail") {
        ++failures;
        cases += fmt::format("<failure message=\"threshold crossed\">{}</failure>", xmlEscape(name));
      }
      cases += "</testcase>\n";
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"run #{}\" tests=\"{}\" "
      "failures=\"{}\">\n{}  </testsuite>\n</testsuites>\n",
      static_cast<std::int64_t>(numberAt(run, "number")), tests, failures, cases);
}

json::Object visible(const json::Object& object) {
  json::Object out;
  for (const auto& [key, value] : object)
    if (!key.starts_with("_")) out.emplace(key, value);
  return out;
}

}  // namespace ferrovane::devserver
