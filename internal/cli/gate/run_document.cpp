#include "internal/cli/gate/run_document.h"

#include <charconv>

#include "internal/platform/core/rfc3339.h"

namespace ferrovane::cli {

namespace {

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

}  // namespace ferrovane::cli
