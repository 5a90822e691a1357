// The metric series of simulated runs: their shape over a run's life, their
// fit to the thresholds the run judges, and the answers of the metrics operations.
#include "internal/devserver/metrics.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/devserver/metrics_query.h"
#include "internal/devserver/runs.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {
namespace {

constexpr double kCreated = 1'780'000'000;
// A default run: queued 2 s, preparing 3 s, a load of 20 s, stopping 2 s.
constexpr double kLoadStart = 5;
constexpr double kFinished = 100;

Outcome outcome(const std::string& kind, const std::string& settlesTo = "") {
  json::Object doc{{"outcome", kind}};
  if (!settlesTo.empty()) doc["settlesTo"] = settlesTo;
  auto parsed = parseOutcome(doc);
  EXPECT_TRUE(parsed) << kind;
  return parsed ? *parsed : Outcome{};
}

json::Object newTestRun(const std::string& id, const Outcome& planned = {}, json::Object input = {}) {
  if (!input.count("virtualUsers")) input["virtualUsers"] = 20;
  return newRun(planRun(input, {}, false), id, "project", 1, planned, kCreated);
}

json::Object at(json::Object run, double seconds) {
  advance(run, kCreated + seconds);
  return run;
}

json::Object answer(const char* operation, const json::Object& run, double seconds, json::Object input = {}) {
  auto a = metricsAnswer(operation, run, input, kCreated + seconds);
  EXPECT_TRUE(a) << a.error().text();
  return a ? *a : json::Object{};
}

struct Point {
  std::string at;
  double value = 0;
  std::int64_t count = 0;
};

std::vector<Point> points(const json::Object& run, double seconds, json::Object input) {
  json::Object doc = answer("metrics.query", run, seconds, std::move(input));
  std::vector<Point> out;
  const json::Value& series = doc["series"];
  EXPECT_EQ(series.asArray().size(), 1u);
  for (const auto& p : series.asArray()[0].find("points")->asArray())
    out.push_back({std::string(p.stringAt("at")), p.find("value")->toDouble(),
                   static_cast<std::int64_t>(p.find("count")->toDouble())});
  return out;
}

std::vector<Point> points(const json::Object& run, double seconds, const std::string& metric,
                          const std::string& aggregation, std::int64_t resolution = 1) {
  json::Object input{{"metric", metric}, {"aggregation", aggregation}};
  if (resolution > 0) input["resolutionSeconds"] = resolution;
  return points(run, seconds, std::move(input));
}

double maxValue(const std::vector<Point>& ps) {
  double most = -1;
  for (const auto& p : ps) most = std::max(most, p.value);
  return most;
}

std::int64_t totalCount(const std::vector<Point>& ps) {
  std::int64_t total = 0;
  for (const auto& p : ps) total += p.count;
  return total;
}

double number(const json::Object& doc, const char* key) { return doc.at(key).toDouble(); }

TEST(RunSeries, FollowTheRunsLife) {
  json::Object run = newTestRun("11111111-1111-4111-8111-111111111111");
  for (double t : {1.0, 4.0}) {
    json::Object doc = answer("metrics.query", at(run, t), t, {{"metric", "vus"}});
    const json::Value& series = doc["series"].asArray().at(0);
    EXPECT_TRUE(series.find("points")->asArray().empty()) << "at " << t;
    EXPECT_EQ(series.stringAt("unit"), "vus");
    EXPECT_TRUE(series.find("labels")->isObject());
  }

  // While it runs, the series has the seconds passed and grows without changing what it had.
  auto running = points(at(run, kLoadStart + 10.5), kLoadStart + 10.5, "vus", "max");
  ASSERT_EQ(running.size(), 10u);
  json::Object finished = at(run, kFinished);
  ASSERT_EQ(finished["status"].asString(), "finished");
  auto vus = points(finished, kFinished, "vus", "max");
  ASSERT_EQ(vus.size(), 22u);  // 20 s of load, 2 s of stopping
  for (std::size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i].value, vus[i].value) << i;
  EXPECT_EQ(vus.front().at, finished["runningAt"].asString());

  // Up to the planned virtual users, and down again.
  EXPECT_LT(vus.front().value, 20);
  EXPECT_EQ(maxValue(vus), 20);
  EXPECT_LT(vus.back().value, 10);
  EXPECT_TRUE(std::is_sorted(vus.begin(), vus.begin() + 5, [](auto& a, auto& b) { return a.value < b.value; }));

  // The request rate follows them: about two requests per user and second.
  auto rate = points(finished, kFinished, "http_reqs", "rate");
  ASSERT_EQ(rate.size(), vus.size());
  for (std::size_t i = 0; i < rate.size(); ++i) {
    if (vus[i].value == 0) continue;
    EXPECT_GT(rate[i].value / vus[i].value, 1.3) << i;
    EXPECT_LT(rate[i].value / vus[i].value, 2.8) << i;
  }

  json::Object summary = answer("metrics.summary", finished, kFinished);
  EXPECT_EQ(number(summary, "maxVUs"), 20);
  EXPECT_EQ(number(summary, "requests"), static_cast<double>(totalCount(rate)));
  EXPECT_EQ(number(summary, "failures"),
            static_cast<double>(totalCount(points(finished, kFinished, "http_req_failed", "rate"))));
  EXPECT_EQ(number(summary, "dataSentBytes"),
            static_cast<double>(totalCount(points(finished, kFinished, "data_sent", "rate"))));
  EXPECT_GT(number(summary, "dataReceivedBytes"), number(summary, "dataSentBytes"));
  EXPECT_NEAR(number(summary, "requestsPerSecond"), number(summary, "requests") / 22, 0.001);
  EXPECT_EQ(summary["runId"].asString(), "11111111-1111-4111-8111-111111111111");
}

TEST(RunSeries, AreTheSameForTheSameRunAndDifferForAnother) {
  auto all = [](const json::Object& run) {
    std::string text;
    for (const auto& m : recordedMetrics())
      text += json::write(answer("metrics.query", run, kFinished, {{"metric", m.name}, {"aggregation", "count"}}))
                  .value_or("") +
              json::write(answer("metrics.query", run, kFinished, {{"metric", m.name}})).value_or("");
    return text + json::write(answer("metrics.summary", run, kFinished)).value_or("");
  };
  std::string first = all(at(newTestRun("22222222-2222-4222-8222-222222222222"), kFinished));
  EXPECT_EQ(first, all(at(newTestRun("22222222-2222-4222-8222-222222222222"), kFinished)));
  EXPECT_NE(first, all(at(newTestRun("33333333-3333-4333-8333-333333333333"), kFinished)));
}

// Every judged threshold on the duration or the failure rate: its value is what the
// whole series gives, and a failing one is crossed by the series while a passing one never is.
void expectSeriesAgreeWithThresholds(const json::Object& run, const std::string& label) {
  json::Object summary = answer("metrics.summary", run, kFinished);
  int judged = 0;
  for (const auto& t : run.at("thresholds").asArray()) {
    std::string status(t.stringAt("status"));
    if (status != "pass" && status != "fail") continue;
    ++judged;
    auto condition = parseCondition(std::string(t.stringAt("expression")));
    ASSERT_TRUE(condition);
    double value = t.find("value")->toDouble();
    std::vector<Point> series;
    if (t.stringAt("metric") == "http_req_duration") {
      std::string aggregate = condition->aggregate == "p(95)" ? "p95" : condition->aggregate == "p(99)" ? "p99" : "";
      ASSERT_FALSE(aggregate.empty()) << condition->aggregate;
      series = points(run, kFinished, "http_req_duration", aggregate);
      EXPECT_EQ(value, number(summary, aggregate == "p95" ? "p95Ms" : "p99Ms")) << label;
    } else {
      series = points(run, kFinished, "http_req_failed", "rate");
      EXPECT_EQ(value, rounded(number(summary, "failures") / number(summary, "requests"))) << label;
    }
    ASSERT_FALSE(series.empty()) << label;
    bool crossed = false;
    for (const auto& p : series) crossed = crossed || !conditionHolds(*condition, p.value);
    EXPECT_EQ(crossed, status == "fail") << label << " " << t.stringAt("metric") << " " << value;
    EXPECT_EQ(conditionHolds(*condition, value), status == "pass") << label;
    // A failing threshold is crossed during the run, not from its start.
    if (status == "fail") {
      EXPECT_TRUE(conditionHolds(*condition, series.front().value)) << label;
    }
  }
  EXPECT_GT(judged, 0) << label;
}

TEST(RunSeries, CrossTheThresholdsTheRunFailsAndStayClearOfTheOthers) {
  json::Array failureFirst{json::Object{{"metric", "http_req_failed"}, {"expression", "rate<0.01"}},
                           json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}}};
  json::Array others{json::Object{{"metric", "http_req_duration"}, {"expression", "p(99)<800"}},
                     json::Object{{"metric", "http_req_failed"}, {"expression", "rate<0.05"}}};
  struct Case {
    std::string label;
    Outcome planned;
    json::Array thresholds;  // empty: the usual two
    std::int64_t virtualUsers = 20;
  } cases[] = {
      {"pass", outcome("pass")},
      {"fail", outcome("fail")},
      {"fail on failures", outcome("fail"), failureFirst},
      {"pass with many users", outcome("pass"), failureFirst, 400},
      {"fail on p99", outcome("fail"), others},
      {"aborted by a threshold", outcome("aborted")},
      {"revised to fail", outcome("inconclusive", "fail")},
  };
  for (const auto& c : cases) {
    json::Object input{{"virtualUsers", c.virtualUsers}};
    if (!c.thresholds.empty()) input["thresholds"] = c.thresholds;
    json::Object run = at(newTestRun("44444444-4444-4444-8444-444444444444", c.planned, input), kFinished);
    run = at(std::move(run), kFinished + 60);  // a revised verdict settles
    expectSeriesAgreeWithThresholds(run, c.label);
  }
}

TEST(RunSeries, ReadAThresholdWhoseLimitNoNumberHolds) {
  json::Array huge{json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<1" + std::string(400, '0')}}};
  json::Object run = at(newTestRun("99999999-9999-4999-8999-999999999999", {}, {{"thresholds", huge}}), kFinished);
  const json::Value& threshold = run["thresholds"].asArray()[0];
  EXPECT_EQ(threshold.stringAt("status"), "pass");
  EXPECT_EQ(threshold.find("value")->toDouble(), answer("metrics.summary", run, kFinished)["p95Ms"].toDouble());
  auto p95 = points(run, kFinished, "http_req_duration", "p95");
  ASSERT_FALSE(p95.empty());
  EXPECT_GT(p95[0].value, 0);
}

TEST(RunSeries, AnswerTheAskedAggregationResolutionAndRange) {
  json::Object run = at(newTestRun("55555555-5555-4555-8555-555555555555"), kFinished);
  auto fine = points(run, kFinished, "http_reqs", "count");
  auto coarse = points(run, kFinished, "http_reqs", "count", 5);
  EXPECT_EQ(coarse.size(), 5u);  // 22 s in intervals of 5 s
  EXPECT_EQ(totalCount(coarse), totalCount(fine));
  EXPECT_EQ(coarse[1].at, fine[5].at);
  EXPECT_EQ(answer("metrics.query", run, kFinished, {{"metric", "vus"}, {"resolutionSeconds", 5}})["resolutionSeconds"],
            json::Value(5));

  // The aggregates of one interval keep their order.
  std::map<std::string, std::vector<Point>> by;
  for (const char* a : {"min", "p50", "p90", "p95", "p99", "max", "avg", "count"})
    by[a] = points(run, kFinished, "http_req_duration", a, 4);
  for (std::size_t i = 0; i < by["p95"].size(); ++i) {
    EXPECT_LE(by["min"][i].value, by["p50"][i].value);
    EXPECT_LT(by["p50"][i].value, by["p90"][i].value);
    EXPECT_LT(by["p90"][i].value, by["p95"][i].value);
    EXPECT_LT(by["p95"][i].value, by["p99"][i].value);
    EXPECT_LE(by["p99"][i].value, by["max"][i].value);
    EXPECT_GT(by["avg"][i].value, by["p50"][i].value);
    EXPECT_LT(by["avg"][i].value, by["p95"][i].value);
    EXPECT_EQ(by["count"][i].value, static_cast<double>(by["p95"][i].count));
  }

  // A time range keeps the points that begin in it, both ends included.
  auto ranged = points(run, kFinished,
                       {{"metric", "http_reqs"}, {"resolutionSeconds", 1}, {"from", fine[3].at}, {"to", fine[6].at}});
  ASSERT_EQ(ranged.size(), 4u);
  EXPECT_EQ(ranged.front().at, fine[3].at);
  EXPECT_EQ(ranged.back().at, fine[6].at);

  // Without a resolution, at most 120 points over the planned life; the counters give a rate per second.
  json::Object hour = at(newTestRun("66666666-6666-4666-8666-666666666666", {}, {{"durationOverride", "1h"}}), 4000);
  json::Object doc = answer("metrics.query", hour, 4000, {{"metric", "http_reqs"}});
  EXPECT_EQ(doc["resolutionSeconds"], json::Value(31));
  auto perSecond = points(hour, 4000, {{"metric", "http_reqs"}});
  EXPECT_LE(perSecond.size(), 120u);
  EXPECT_GT(perSecond.size(), 100u);
  EXPECT_NEAR(perSecond[50].value, static_cast<double>(perSecond[50].count) / 31, 0.001);
}

TEST(RunSeries, RefuseWhatTheyCannotAnswer) {
  json::Object run = at(newTestRun("77777777-7777-4777-8777-777777777777"), kFinished);
  struct Case {
    json::Object input;
    std::string pointer;
  } cases[] = {
      {{{"metric", "iterations"}}, "/metric"},
      {{{"metric", "http_reqs"}, {"aggregation", "p95"}}, "/aggregation"},
      {{{"metric", "vus"}, {"aggregation", "rate"}}, "/aggregation"},
      {{{"metric", "vus"}, {"resolutionSeconds", 0}}, "/resolutionSeconds"},
      {{{"metric", "vus"}, {"from", "2026-03-01T14:05:09Z"}, {"to", "2026-03-01T14:05:08Z"}}, "/to"},
  };
  for (const auto& c : cases) {
    auto a = metricsAnswer("metrics.query", run, c.input, kCreated + kFinished);
    ASSERT_FALSE(a) << c.pointer;
    const errs::Error* e = errs::As(a.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, errs::Kind::Invalid);
    EXPECT_EQ(e->code, "request.invalid");
    ASSERT_EQ(e->fields.size(), 1u);
    EXPECT_EQ(e->fields[0].pointer, c.pointer);
    EXPECT_EQ(e->fields[0].location, "body." + c.pointer.substr(1));
  }
  json::Object list = answer("metrics.list", run, kFinished);
  std::vector<std::string> names;
  for (const auto& m : list["metrics"].asArray()) names.emplace_back(m.stringAt("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"vus", "http_reqs", "http_req_duration", "http_req_failed", "data_sent",
                                             "data_received"}));
}

TEST(RunSeries, EndWhereAStopEndsTheLoadAndWaitForAHeldLoad) {
  const std::string id = "88888888-8888-4888-8888-888888888888";
  json::Object graceful = at(newTestRun(id), kLoadStart + 8);
  ASSERT_TRUE(requestStop(graceful, kCreated + kLoadStart + 8, "graceful"));
  graceful = at(std::move(graceful), kFinished);
  auto vus = points(graceful, kFinished, "vus", "max");
  ASSERT_EQ(vus.size(), 10u);  // 8 s of load, then 2 of stopping
  EXPECT_LT(vus.back().value, vus[7].value);
  auto full = points(at(newTestRun(id), kFinished), kFinished, "vus", "max");
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(vus[i].value, full[i].value) << i;

  json::Object immediate = at(newTestRun(id), kLoadStart + 8);
  ASSERT_TRUE(requestStop(immediate, kCreated + kLoadStart + 8, "immediate"));
  EXPECT_EQ(points(at(std::move(immediate), kFinished), kFinished, "vus", "max").size(), 8u);

  json::Object held = newTestRun(id, {}, {{"holdBeforeLoad", true}});
  EXPECT_TRUE(points(at(held, 60), 60, "vus", "max").empty());
  held = at(std::move(held), 60);
  ASSERT_TRUE(startLoad(held, kCreated + 60));
  EXPECT_EQ(points(at(held, 64.5), 64.5, "vus", "max").size(), 4u);

  // A run that fails before its load has nothing to show.
  json::Object failed = at(newTestRun(id, outcome("failed")), kFinished);
  ASSERT_EQ(failed["status"].asString(), "failed");
  EXPECT_TRUE(points(failed, kFinished, "vus", "max").empty());
  EXPECT_EQ(number(answer("metrics.summary", failed, kFinished), "requests"), 0);

  // A run without end goes on recording past its planned length.
  json::Object endless = newTestRun(id, outcome("never"));
  auto long_ = points(at(endless, kLoadStart + 300), kLoadStart + 300, "http_reqs", "count", 0);
  EXPECT_EQ(long_.size(), 100u);  // 300 s at 3 s an interval: the life so far in at most 120 points
}

}  // namespace
}  // namespace ferrovane::devserver
