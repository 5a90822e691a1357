#include "internal/devserver/runs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "internal/devserver/metrics.h"
#include "internal/devserver/numbers.h"
#include "internal/platform/core/rfc3339.h"

namespace ferrovane::devserver {

namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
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
  if (text.empty())
    o.erase(key);
  else
    o[key] = text;
}

json::Value reason(std::string code, json::Object params = {}) {
  json::Object r{{"code", std::move(code)}};
  if (!params.empty()) r["params"] = std::move(params);
  return r;
}

json::Object& sim(json::Object& run) { return run["_sim"].asObject(); }

Outcome outcomeOf(const json::Object& run) {
  Outcome out;
  auto state = run.find("_sim");
  if (state == run.end() || !state->second.isObject()) return out;
  const json::Value* doc = state->second.find("outcome");
  if (!doc) return out;
  if (auto parsed = parseOutcome(*doc)) out = *parsed;
  return out;
}

// Judges every threshold: the first `failing` ones fail, the others hold.
// Returns the failed ones as {metric, expression}.
json::Array judge(json::Object& run, std::size_t failing, const std::string& othersStatus = "") {
  json::Array failed;
  auto it = run.find("thresholds");
  if (it == run.end() || !it->second.isArray()) return failed;
  std::size_t index = 0;
  for (auto& entry : it->second.asArray()) {
    if (!entry.isObject()) continue;
    auto& t = entry.asObject();
    bool fails = index++ < failing;
    auto condition = parseCondition(textAt(t, "expression"));
    if (!condition) {
      t["status"] = "unsupported";
      t.erase("value");
      continue;
    }
    if (!fails && !othersStatus.empty()) {
      t["status"] = othersStatus;
      continue;
    }
    t["status"] = fails ? "fail" : "pass";
    // What the run's series give, unless their data contradict the status (a verdict revised later).
    double value = plannedValue(*condition, !fails);
    if (auto seen = observedValue(run, textAt(t, "key").empty() ? textAt(t, "metric") : textAt(t, "key"), *condition);
        seen && conditionHolds(*condition, *seen) == !fails)
      value = *seen;
    if (!std::isfinite(value)) value = std::copysign(std::numeric_limits<double>::max(), value);
    t["value"] = value;
    if (fails) failed.push_back(json::Object{{"metric", t["metric"]}, {"expression", t["expression"]}});
  }
  return failed;
}

std::size_t thresholdCount(const json::Object& run) {
  auto it = run.find("thresholds");
  return it != run.end() && it->second.isArray() ? it->second.asArray().size() : 0;
}

json::Array countries(const json::Object& run) {
  json::Array out;
  if (auto it = run.find("locations"); it != run.end() && it->second.isArray())
    for (const auto& l : it->second.asArray()) out.emplace_back(std::string(l.stringAt("country")));
  return out;
}

// Phase boundaries of a run, in seconds after its creation.
struct Phases {
  double prepEnd = 0;           // the load begins
  double load = 0;              // the planned length of the load
  double plannedLoad = 0;       // the load by the planned outcome, from its beginning
  double activeEnd = 0;         // the load ends, a stop included
  bool holding = false, userStop = false, immediate = false, failed = false;
};

Phases phasesOf(const json::Object& run) {
  Phases p;
  const json::Value* found = run.count("_sim") ? &run.at("_sim") : nullptr;
  static const json::Object none;
  const json::Object& state = found && found->isObject() ? found->asObject() : none;
  Outcome outcome = outcomeOf(run);
  double created = numberAt(state, "createdAt");
  p.prepEnd = kQueuedSeconds + kPreparingSeconds;
  auto hold = state.find("holding");
  p.holding = hold != state.end() && hold->second.isBool() && hold->second.asBool();
  if (p.holding)
    p.prepEnd = state.count("loadAt") ? std::max(p.prepEnd, numberAt(state, "loadAt") - created) : kForever;
  p.load = numberAt(state, "loadSeconds", kRunningSeconds);
  p.activeEnd = p.prepEnd + p.load;  // when the load ends on its own
  p.failed = outcome.kind == "failed";
  if (p.failed)
    p.activeEnd = p.prepEnd;
  else if (outcome.kind == "aborted")
    p.activeEnd = p.prepEnd + p.load / 2;
  else if (outcome.kind == "never")
    p.activeEnd = kForever;
  p.plannedLoad = p.failed ? 0 : outcome.kind == "aborted" ? p.load / 2 : outcome.kind == "never" ? kForever : p.load;
  std::optional<double> stopAt;
  if (state.count("stopAt")) stopAt = numberAt(state, "stopAt") - created;
  p.userStop = stopAt && *stopAt < p.activeEnd;
  if (p.userStop) p.activeEnd = std::max(*stopAt, 0.0);
  p.immediate = p.userStop && (textAt(state, "stopMode") == "immediate" || *stopAt < p.prepEnd);
  return p;
}

// The verdict of a finished run judged as `kind` (pass, fail, inconclusive or none).
void settle(json::Object& run, const std::string& kind, bool revised) {
  json::Array reasons;
  std::string verdict;
  if (kind == "none" || thresholdCount(run) == 0) {
    reasons.push_back(reason("no_thresholds"));
  } else if (kind == "fail") {
    verdict = "fail";
    for (auto& f : judge(run, 1)) reasons.push_back(reason("threshold_failed", f.asObject()));
  } else if (kind == "inconclusive") {
    verdict = "inconclusive";
    judge(run, 0);
    reasons.push_back(reason("data_incomplete", {{"locations", countries(run)}}));
  } else {
    verdict = "pass";
    judge(run, 0);
  }
  if (revised) reasons.insert(reasons.begin(), reason("verdict_revised"));
  setOrErase(run, "verdict", verdict);
  run["verdictReasons"] = std::move(reasons);
}

void clearVerdict(json::Object& run, json::Array reasons = {}) {
  run.erase("verdict");
  run["verdictReasons"] = std::move(reasons);
}

}  // namespace

std::optional<Condition> parseCondition(const std::string& expression) {
  static const RE2 re(R"(^\s*([a-z]+(?:\([0-9.]+\))?)\s*(<=|>=|==|!=|<|>)\s*(-?[0-9]+(?:\.[0-9]+)?)\s*$)");
  Condition c;
  std::string limit;
  if (!RE2::FullMatch(expression, re, &c.aggregate, &c.op, &limit)) return std::nullopt;
  // A limit beyond the range of a double reads as infinite, never as a failure of the server.
  c.limit = std::strtod(limit.c_str(), nullptr);
  return c;
}

bool conditionHolds(const Condition& c, double value) {
  if (c.op == "<") return value < c.limit;
  if (c.op == "<=") return value <= c.limit;
  if (c.op == ">") return value > c.limit;
  if (c.op == ">=") return value >= c.limit;
  if (c.op == "==") return value == c.limit;
  return value != c.limit;
}

double plannedValue(const Condition& c, bool holds) {
  bool rate = c.aggregate == "rate";
  bool below = c.op == "<" || c.op == "<=";
  bool above = c.op == ">" || c.op == ">=";
  double v = c.limit;
  if (below)
    v = holds ? c.limit * 0.62 : c.limit * 1.38 + (rate ? 0.01 : 1);
  else if (above)
    v = holds ? c.limit * 1.38 + (rate ? 0.01 : 1) : c.limit * 0.62;
  else if (c.op == "==")
    v = holds ? c.limit : c.limit + 1;
  else
    v = holds ? c.limit + 1 : c.limit;
  if (rate) v = std::clamp(v, 0.0, 1.0);
  return std::round(v * 1000) / 1000;
}

std::string formatTime(double epochSeconds) {
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(epochSeconds * 1000)));
  return formatRFC3339(TimePoint(ms), true);
}

double parseTime(std::string_view text) {
  const std::optional<TimePoint> t = parseRFC3339(text);
  if (!t) return 0;
  const auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(*t - secs);
  return static_cast<double>(secs.time_since_epoch().count()) + static_cast<double>(ms.count()) / 1000.0;
}

double parseDuration(std::string_view text) {
  static const RE2 whole(R"(^([0-9]+(s|m|h))+$)");
  if (!RE2::FullMatch(text, whole)) return 0;
  double total = 0, n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else {
      total += n * (c == 'h' ? 3600 : c == 'm' ? 60 : 1);
      n = 0;
    }
  }
  return total;
}

Result<Outcome> parseOutcome(const json::Value& body) {
  Outcome out;
  out.kind = body.stringAt("outcome");
  bool known = false;
  for (const char* k : kOutcomes) known = known || out.kind == k;
  if (!known)
    return fail(
        errorf("outcome: want one of pass, fail, inconclusive, none, aborted, failed, never; got {:?}", out.kind));
  out.errorCode = body.stringAt("errorCode");
  out.stopReason = body.stringAt("stopReason");
  out.settlesTo = body.stringAt("settlesTo");
  if (!out.settlesTo.empty() && (out.kind != "inconclusive" || (out.settlesTo != "pass" && out.settlesTo != "fail")))
    return fail(newError("settlesTo: pass or fail, only with the outcome inconclusive"));
  if (out.kind == "failed" && out.errorCode.empty()) out.errorCode = "run.engine_failed";
  if (out.kind == "aborted" && out.stopReason.empty()) out.stopReason = "threshold";
  return out;
}

json::Value outcomeValue(const Outcome& outcome) {
  json::Object o{{"outcome", outcome.kind}};
  if (!outcome.errorCode.empty()) o["errorCode"] = outcome.errorCode;
  if (!outcome.stopReason.empty()) o["stopReason"] = outcome.stopReason;
  if (!outcome.settlesTo.empty()) o["settlesTo"] = outcome.settlesTo;
  return o;
}

json::Object newRun(const RunPlan& plan, std::string id, std::string projectId, int number, const Outcome& outcome,
                    double now) {
  json::Object run;
  for (const char* key : {"scenarioId", "version", "testConfigId", "environmentId", "preflightRunId"}) {
    if (auto it = plan.input.find(key); it != plan.input.end()) run[key] = it->second;
  }
  run["id"] = std::move(id);
  run["projectId"] = std::move(projectId);
  run["number"] = number;
  run["status"] = "queued";
  run["verdictReasons"] = json::Array{};
  run["warnings"] = json::Array{};
  if (plan.locations.empty()) {
    run["origin"] = "builtin";
    run["locations"] = json::Array{json::Object{{"country", "builtin"}, {"percent", 100}}};
  } else {
    run["origin"] = "locations";
    run["locations"] = plan.locations;
  }
  run["holding"] = false;
  run["waitingForGenerator"] = false;
  run["virtualUsers"] = plan.virtualUsers;
  run["maxVUs"] = 0;
  run["createdAt"] = formatTime(now);
  double load = plan.durationSeconds > 0 ? plan.durationSeconds
                : plan.preflight         ? kPreflightRunningSeconds
                                         : kRunningSeconds;
  if (plan.durationSeconds > 0) run["durationSeconds"] = static_cast<std::int64_t>(plan.durationSeconds);
  json::Array thresholds;
  if (plan.preflight) {
    run["preflight"] = json::Object{{"vus", plan.virtualUsers}, {"iterations", plan.iterations}};
  } else if (outcome.kind != "none") {
    for (const auto& t : plan.thresholds) {
      if (!t.isObject()) continue;
      std::string key(t.stringAt("metric"));
      // A metric with tag filters, http_req_duration{name:checkout}, keeps them in the key.
      std::string metric = key.substr(0, key.find('{'));
      json::Object doc{{"metric", metric},
                       {"key", key},
                       {"expression", std::string(t.stringAt("expression"))},
                       {"status", "pending"},
                       {"judgedBy", "server"}};
      thresholds.push_back(std::move(doc));
    }
  }
  run["thresholds"] = std::move(thresholds);
  run["_sim"] = json::Object{
      {"createdAt", now}, {"outcome", outcomeValue(outcome)}, {"loadSeconds", load}, {"holding", plan.holding}};
  return run;
}

bool isTerminal(const json::Object& run) {
  std::string status = textAt(run, "status");
  return status == "finished" || status == "failed" || status == "aborted";
}

bool isPreflight(const json::Object& run) {
  auto it = run.find("preflight");
  return it != run.end() && !it->second.isNull();
}

LoadWindow loadWindow(const json::Object& run) {
  LoadWindow w;
  const json::Value* state = run.count("_sim") ? &run.at("_sim") : nullptr;
  if (!state || !state->isObject()) return w;
  Phases p = phasesOf(run);
  w.endless = p.plannedLoad == kForever;
  w.plannedLength = w.endless ? p.load : p.plannedLoad;
  w.plannedStopping = w.plannedLength > 0 ? kStoppingSeconds : 0;
  if (p.prepEnd == kForever) return w;  // still holding: the plan is known, not when it begins
  w.start = numberAt(state->asObject(), "createdAt") + p.prepEnd;
  w.length = p.userStop ? std::max(0.0, p.activeEnd - p.prepEnd) : p.plannedLoad;
  w.stopping = p.immediate || w.length == 0 ? 0 : kStoppingSeconds;
  if (p.userStop) w.endless = false;
  return w;
}

std::size_t plannedFailures(const json::Object& run) {
  Outcome outcome = outcomeOf(run);
  std::string kind = outcome.settlesTo.empty() ? outcome.kind : outcome.settlesTo;
  return kind == "fail" || (kind == "aborted" && outcome.stopReason == "threshold") ? 1 : 0;
}

void advance(json::Object& run, double now) {
  json::Object& state = sim(run);
  Outcome outcome = outcomeOf(run);
  double created = numberAt(state, "createdAt");
  double t = now - created;
  if (textAt(run, "status") == "finished" && !outcome.settlesTo.empty() && !state.count("settled")) {
    double end = numberAt(state, "endedAt", kForever);
    if (t >= end + kSettleSeconds) {
      state["settled"] = true;
      if (isPreflight(run)) return;  // the preflight result settles, the run had no verdict
      settle(run, outcome.settlesTo, true);
    }
    return;
  }
  if (isTerminal(run)) return;

  Phases phases = phasesOf(run);
  double prepEnd = phases.prepEnd, activeEnd = phases.activeEnd;
  bool holding = phases.holding, userStop = phases.userStop, immediate = phases.immediate;

  std::string status = "queued";
  if (t >= kQueuedSeconds) {
    status = "preparing";
    run["startedAt"] = formatTime(created + kQueuedSeconds);
  }
  run["holding"] = holding && status == "preparing" && prepEnd == kForever;
  if (t >= prepEnd && activeEnd > prepEnd) {
    status = "running";
    run["runningAt"] = formatTime(created + prepEnd);
    run["maxVUs"] = run["virtualUsers"];
  }
  if (t >= activeEnd) {
    run["holding"] = false;
    std::string stopReason = userStop ? "user" : outcome.stopReason;
    if (!userStop && outcome.kind == "failed") {
      status = "failed";
      run["errorCode"] = outcome.errorCode;
      run["finishedAt"] = formatTime(created + activeEnd);
      state["endedAt"] = activeEnd;
      clearVerdict(run, json::Array{reason("technical_failure")});
    } else if (!immediate && t < activeEnd + kStoppingSeconds) {
      status = "stopping";
      if (userStop || outcome.kind == "aborted") setOrErase(run, "stopReason", stopReason);
    } else {
      double end = activeEnd + (immediate ? 0 : kStoppingSeconds);
      run["finishedAt"] = formatTime(created + end);
      state["endedAt"] = end;
      if (userStop || outcome.kind == "aborted") {
        status = "aborted";
        setOrErase(run, "stopReason", stopReason);
        if (!userStop && stopReason == "threshold" && thresholdCount(run) > 0) {
          run["verdict"] = "fail";
          json::Array reasons;
          for (auto& f : judge(run, 1, "pending")) reasons.push_back(reason("stopped_by_threshold", f.asObject()));
          run["verdictReasons"] = std::move(reasons);
        } else {
          clearVerdict(run);
        }
      } else {
        status = "finished";
        if (!isPreflight(run)) settle(run, outcome.kind, false);
      }
    }
  }
  run["status"] = status;
}

bool requestStop(json::Object& run, double now, const std::string& mode) {
  advance(run, now);
  if (isTerminal(run)) return false;
  json::Object& state = sim(run);
  if (!state.count("stopAt")) {
    state["stopAt"] = now;
    state["stopMode"] = mode.empty() ? "graceful" : mode;
  } else if (mode == "immediate") {
    // A second, immediate stop cuts a graceful one short.
    state["stopAt"] = now;
    state["stopMode"] = mode;
  }
  advance(run, now);
  return true;
}

bool startLoad(json::Object& run, double now) {
  advance(run, now);
  json::Object& state = sim(run);
  // A run that will hold may be released before it gets there.
  bool holds = state.count("holding") && state["holding"].isBool() && state["holding"].asBool();
  std::string status = textAt(run, "status");
  if (!holds || state.count("loadAt") || (status != "queued" && status != "preparing")) return false;
  state["loadAt"] = now;
  advance(run, now);
  return true;
}

json::Value preflightResult(const json::Object& run, double now) {
  json::Object copy = run;
  advance(copy, now);
  json::Object result{{"status", "running"}, {"complete", false}, {"findings", json::Array{}}};
  if (!isTerminal(copy)) return result;
  Outcome outcome = outcomeOf(copy);
  std::string status = textAt(copy, "status");
  std::string kind = outcome.kind;
  result["complete"] = true;
  if (!outcome.settlesTo.empty() && status == "finished") {
    if (!sim(copy).count("settled")) {
      // The logs of some virtual users are still on their way.
      result["status"] = "incomplete";
      result["complete"] = false;
      return result;
    }
    kind = outcome.settlesTo;
  }
  json::Object finding{{"flow", "main"}, {"step", "step-1"}, {"label", "GET /"}, {"vu", 1}, {"iteration", 0}};
  if (status == "failed") {
    result["status"] = "failed";
    finding["severity"] = "error";
    finding["code"] = textAt(copy, "errorCode");
    result["findings"] = json::Array{finding};
  } else if (status == "aborted") {
    result["status"] = "failed";
  } else if (kind == "fail") {
    result["status"] = "failed";
    finding["severity"] = "error";
    finding["code"] = "http.status_5xx";
    json::Object warning = finding;
    warning["severity"] = "warning";
    warning["code"] = "http.slow_response";
    warning["vu"] = 2;
    result["findings"] = json::Array{finding, warning};
  } else if (kind == "inconclusive") {
    // The logs never all arrive.
    result["status"] = "incomplete";
    result["complete"] = false;
  } else {
    result["status"] = "passed";
  }
  return result;
}

json::Array defaultThresholds() {
  return {json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}},
          json::Object{{"metric", "http_req_failed"}, {"expression", "rate<0.01"}}};
}

RunPlan planRun(const json::Object& input, const json::Object& config, bool preflight) {
  RunPlan plan;
  plan.input = input;
  plan.preflight = preflight;
  auto number = [&](const json::Object& from, const char* key, std::int64_t fallback) {
    auto it = from.find(key);
    return it != from.end() && it->second.isNumber() ? boundedNumber(it->second, INT64_MIN, INT64_MAX) : fallback;
  };
  if (preflight) {
    plan.virtualUsers = number(input, "vus", 5);
    plan.iterations = number(input, "iterations", 3);
    return plan;
  }
  plan.virtualUsers = number(input, "virtualUsers", number(config, "virtualUsers", number(config, "maxVUs", 10)));
  // Thresholds: those given at start, else the test configuration's, else the usual two.
  if (auto t = input.find("thresholds"); t != input.end() && t->second.isArray())
    plan.thresholds = t->second.asArray();
  else if (auto c = config.find("thresholds"); c != config.end() && c->second.isArray())
    plan.thresholds = c->second.asArray();
  else if (config.empty())
    plan.thresholds = defaultThresholds();
  for (const json::Object* from : std::initializer_list<const json::Object*>{&input, &config}) {
    if (auto l = from->find("locations"); plan.locations.empty() && l != from->end() && l->second.isArray())
      for (const auto& loc : l->second.asArray())
        plan.locations.push_back(
            json::Object{{"country", std::string(loc.stringAt("country"))},
                         {"percent", loc.find("percent") ? *loc.find("percent") : json::Value(100)}});
  }
  std::string duration = input.count("durationOverride") ? json::scalarString(input.at("durationOverride"))
                         : config.count("duration")      ? json::scalarString(config.at("duration"))
                                                         : "";
  plan.durationSeconds = parseDuration(duration);
  if (auto hold = input.find("holdBeforeLoad"); hold != input.end() && hold->second.isBool())
    plan.holding = hold->second.asBool();
  return plan;
}

json::Object visible(const json::Object& object) {
  json::Object out;
  for (const auto& [key, value] : object)
    if (!key.starts_with("_")) out.emplace(key, value);
  return out;
}

}  // namespace ferrovane::devserver
