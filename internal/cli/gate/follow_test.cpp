#include "internal/cli/gate/follow.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "internal/cli/gate/gate_fixture_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;
using namespace gatetest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kGet = "GET " + kRunPath;
const std::string kStop = "POST " + kRunPath + "/stop";

TEST(RetryAfter, SecondsOrAFutureDate) {
  auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 14h;
  const std::pair<std::string_view, std::chrono::nanoseconds> cases[] = {
      {"", 0s},
      {" 30 ", 30s},
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {"Sun, 01 Mar 2026 14:00:20 GMT", 20s},
      {"Sunday, 01-Mar-26 14:01:00 GMT", 60s},
      {"Sun Mar  1 14:00:05 2026", 5s},
      {"Sun, 01 Mar 2026 13:00:00 GMT", 0s},
  };
  for (auto [header, want] : cases) EXPECT_EQ(retryAfter(header, now), want) << header;
}

TEST(ProgressLine, ByStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {runJSON("queued", R"(,"waitingForGenerator":true)"), "Run #7 queued (waiting for a free load generator)"},
      {runJSON("queued"), "Run #7 queued"},
      {runJSON("running", R"(,"virtualUsers":50,"maxVUs":80)"), "Run #7 running 50 virtual users"},
      {runJSON("running", R"(,"maxVUs":80)"), "Run #7 running 80 virtual users"},
      {runJSON("stopping", R"(,"stopReason":"user\u001b[2J")"), "Run #7 stopping (user\uFFFD[2J)"},
      {runJSON("preparing", R"(,"origin":"locations","holding":true,
          "locations":[{"country":"DE","percent":60},{"country":"FR","percent":40}])"),
       "Run #7 preparing (DE 60%, FR 40%), holding before the load until run start-load"},
      {runJSON("preparing", R"(,"origin":"builtin","locations":[{"country":"builtin","percent":100}])"),
       "Run #7 preparing"},
      {runJSON("finished", R"(,"preflight":{"vus":2})"), "Preflight #7 finished"},
      {runJSON("paused\u202E"), "Run #7 paused\uFFFD"},
  };
  for (const auto& [body, want] : cases) {
    auto doc = parseRunDoc(body);
    ASSERT_TRUE(doc.has_value()) << body;
    EXPECT_EQ(progressLine(*doc), want);
  }
}

TEST(Watch, PrintsEachChangeOnceAndSleepsThePollInterval) {
  harness h;
  h.server->on(kGet, {{200, runJSON("queued")},
                      {200, runJSON("running", R"(,"virtualUsers":10)")},
                      {200, runJSON("running", R"(,"virtualUsers":10)")},
                      {200, runJSON("running", R"(,"virtualUsers":20)")},
                      {200, runJSON("finished", R"(,"verdict":"inconclusive")")}});
  EXPECT_EQ(h.wait({"--poll", "3s"}), 21);
  EXPECT_EQ(h.err.str(),
            "Run #7 queued\nRun #7 running 10 virtual users\nRun #7 running 20 virtual users\n"
            "Run #7 finished\n");
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{3s, 3s, 3s, 3s}));
}

TEST(Watch, RidesOutRateLimitingAndOutages) {
  harness h;
  h.server->on(kGet, {{429, "", "30"},
                      {429, "", "1"},
                      {503, R"({"code":"service.unavailable","status":503})"},
                      {0, "", "", true},
                      {200, runJSON("running")},
                      {503, ""},
                      {200, runJSON("finished", R"(,"verdict":"pass")")}});
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.err.str(),
            "Rate limited by the server: next read in 30s\n"
            "Rate limited by the server: next read in 5s\n"
            "service.unavailable (HTTP 503): retrying\n"
            "cannot reach http://gate.test: dial tcp: connection refused: retrying\n"
            "Run #7 running 0 virtual users\n"
            "HTTP 503: retrying\n"
            "Run #7 finished\n");
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 5s, 5s, 5s, 5s, 5s}));

  // Near the deadline a long Retry-After is cut to the time left.
  harness cut;
  cut.server->on(kGet, {{429, "", "30"}, {200, runJSON("running")}});
  EXPECT_EQ(cut.wait({"--timeout", "10s"}), 25);
  EXPECT_EQ(cut.sleeps.at(0), 10s);
}

TEST(Watch, EndsAfterFiveMinutesOfOutageWithoutSummary) {
  harness h;
  h.server->on(kGet, {{503, ""}});
  EXPECT_EQ(h.wait({"--poll", "60s"}), 9);
  EXPECT_EQ(h.server->count("GET"), 6);  // at 0, 60, ..., 300 seconds
  EXPECT_THAT(h.err.str(), HasSubstr("HTTP 503: retrying\n"));
  EXPECT_THAT(h.err.str(), testing::EndsWith("Error: HTTP 503\n"));
  EXPECT_EQ(h.out.str(), "");

  harness missing;
  EXPECT_EQ(missing.wait(), 5);  // the route is not scripted: 404
  EXPECT_EQ(missing.server->count("GET"), 1);
  EXPECT_EQ(missing.out.str(), "");

  harness garbage;
  garbage.server->on(kGet, {{200, R"({"id":"x"})"}});
  EXPECT_EQ(garbage.wait(), 1);
  EXPECT_EQ(garbage.err.str(), "Error: run.get: unexpected answer\n");
}

TEST(Watch, TimeOutStopsOnlyWhenAsked) {
  harness h;
  h.server->on(kGet, {{200, runJSON("running")}});
  EXPECT_EQ(h.wait({"--timeout", "90s", "--poll", "60s"}), 25);
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{60s, 30s}));
  EXPECT_THAT(h.err.str(), HasSubstr("Timeout: run " + std::string(kRun) + " not ended after 1m30s\n"));
  EXPECT_EQ(h.server->count("POST"), 0);
  EXPECT_EQ(h.out.str().substr(0, 31), "Run #7 running: wait timeout\nRu");

  // run wait stops the run on time-out too, when asked; the stop's wait
  // brings the run to its end.
  harness stopping;
  stopping.server->on(kGet, {{200, runJSON("running")},
                             {200, runJSON("running")},
                             {200, runJSON("stopping")},
                             {200, runJSON("aborted", R"(,"stopReason":"user")")}});
  stopping.server->on(kStop, {{200, "{}"}});
  EXPECT_EQ(stopping.wait({"--timeout", "5s", "--stop-on-timeout"}), 25);
  EXPECT_THAT(stopping.err.str(), HasSubstr("Stop requested for run #7\n"));
  EXPECT_EQ(stopping.server->requests.at(2), "POST " + kRunPath + "/stop {\"mode\":\"graceful\"}");
  EXPECT_EQ(stopping.out.str().substr(0, 29), "Run #7 aborted: wait timeout\n");
}

TEST(Watch, InterruptStopsOnlyARunThisCommandStarted) {
  // Interrupted during the first read of a started run: stopped, under the
  // number its start gave.
  harness h;
  h.server->on("POST " + std::string(kBase), {{201, runJSON("queued")}});
  h.server->on(kStop, {{409, R"({"code":"run.not_running","status":409})"}});
  h.server->on(kGet, {{200, runJSON("queued")}, {200, runJSON("aborted", R"(,"stopReason":"user")")}});
  h.interruptOn(kGet);
  EXPECT_EQ(h.start({"--wait"}), 130);
  EXPECT_EQ(h.err.str(), "Run #7 started\nInterrupted\nStop requested for run #7\n");
  EXPECT_EQ(h.server->count("POST " + kRunPath + "/stop"), 1);
  EXPECT_EQ(h.out.str().substr(0, 28), "Run #7 aborted: interrupted\n");

  // Interrupted while sleeping; the refused stop is reported, the summary follows.
  harness refused;
  refused.server->on("POST " + std::string(kBase), {{201, runJSON("queued")}});
  refused.server->on(kGet, {{200, runJSON("running")}});
  refused.server->on(kStop, {{403, R"({"code":"auth.forbidden","status":403})"}});
  refused.cancelAtSleep = 1;
  EXPECT_EQ(refused.start({"--wait"}), 130);
  EXPECT_THAT(refused.err.str(), HasSubstr("Could not stop run #7: auth.forbidden (HTTP 403)\n"));
  EXPECT_EQ(refused.out.str().substr(0, 28), "Run #7 running: interrupted\n");

  for (std::vector<std::string> args :
       {std::vector<std::string>{"run", "wait", "--project-id", std::string(kProject), "--run-id", std::string(kRun)},
        std::vector<std::string>{"run", "start", "--project-id", std::string(kProject), "--scenario-id",
                                 "6f1c1c1e-4444-4444-8444-444444444444", "-y", "--wait", "--no-stop-on-interrupt"}}) {
    harness left;
    left.server->on("POST " + std::string(kBase), {{201, runJSON("queued")}});
    left.server->on(kGet, {{200, runJSON("running")}});
    left.cancelAtSleep = 2;
    EXPECT_EQ(left.run(args), 130);
    EXPECT_EQ(left.server->count("POST " + kRunPath), 0) << args[1];
  }
}

// A run the gate never read is summarised as such in every output: by the
// number its start gave, else by its id, never as run #0; the summary
// document keeps the forms its schema gives a run never read.
TEST(Watch, ARunNeverReadIsSaidToBeSo) {
  const fs::path dir = fs::temp_directory_path() / ("ferrovane-unread-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string doc = (dir / "summary.json").string(), job = (dir / "job.md").string();
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::string text(std::istreambuf_iterator<char>(in), {});
    fs::remove(path);
    return text;
  };

  // run wait: nothing is known of the run but its id.
  harness waited;
  waited.vars["GITHUB_STEP_SUMMARY"] = job;
  waited.server->on(kGet, {{503, ""}});
  EXPECT_EQ(waited.wait({"--timeout", "10s", "--summary-json", doc}), 25);
  EXPECT_THAT(waited.out.str(), testing::StartsWith("Run " + std::string(kRun) + " never read: wait timeout\n"));
  EXPECT_THAT(read(job), testing::StartsWith("### Ferrovane run `" + std::string(kRun) +
                                             "`: wait timeout\n\nStatus: never read, exit code 25\n\n"));
  EXPECT_THAT(read(doc), HasSubstr("\"number\": 0,\n  \"status\": \"unknown\","));

  // run start --wait: the start's answer gave its number.
  harness started;
  started.vars["GITHUB_STEP_SUMMARY"] = job;
  started.server->on("POST " + std::string(kBase), {{201, runJSON("queued")}});
  started.server->on(kGet, {{503, ""}});
  started.server->on(kStop, {{403, R"({"code":"auth.forbidden","status":403})"}});
  started.cancelAtSleep = 1;
  EXPECT_EQ(started.start({"--wait", "--summary-json", doc}), 130);
  EXPECT_EQ(started.err.str(),
            "Run #7 started\nHTTP 503: retrying\nInterrupted\nCould not stop run #7: auth.forbidden (HTTP 403)\n");
  EXPECT_THAT(started.out.str(), testing::StartsWith("Run #7 never read: interrupted\n"));
  EXPECT_THAT(read(job), testing::StartsWith("### Ferrovane run #7: interrupted\n\nStatus: never read, exit code 130\n"));
  EXPECT_THAT(read(doc), HasSubstr("\"number\": 7,\n  \"status\": \"unknown\","));
  fs::remove_all(dir);
}

TEST(Watch, WaitsForALateVerdictAtMostNinetySeconds) {
  const std::string late =
      R"(,"verdict":"inconclusive","verdictReasons":[{"code":"data_lost","params":{"batches":2}}])";
  // The verdict settles to fail after two more reads.
  harness h;
  h.server->on(kGet, {{200, runJSON("finished", late)},
                      {200, runJSON("finished", late)},
                      {200, runJSON("finished", R"(,"verdict":"fail")")}});
  EXPECT_EQ(h.wait(), 20);
  EXPECT_EQ(h.server->count("GET"), 3);

  // It never settles: summarised as inconclusive 90 s after the first
  // terminal read, although the deadline was 10 s away.
  harness never;
  never.server->on(kGet, {{200, runJSON("finished", late)}});
  EXPECT_EQ(never.wait({"--timeout", "10s", "--poll", "30s"}), 21);
  EXPECT_EQ(never.server->count("GET"), 5);  // at 0, 10 (the deadline), 40, 70 and 90 seconds
  EXPECT_THAT(never.out.str(), HasSubstr("Why:    Some measurements were lost (2 batches): the figures may be wrong"));

  // A finishedAt long past leaves no time to settle.
  harness old;
  old.server->on(kGet, {{200, runJSON("finished", late + R"(,"finishedAt":"2020-01-01T00:00:00Z")")}});
  EXPECT_EQ(old.wait(), 21);
  EXPECT_EQ(old.server->count("GET"), 1);
}

TEST(Watch, NoSleepOutlastsTheDeadlineOrTheSettling) {
  const std::string late = R"(,"verdict":"inconclusive","verdictReasons":[{"code":"data_lost"}])";
  // The clock of the harness stands at 2027-01-15T08:00:00Z.
  for (std::string retry : {"86400", "Wed, 01 Jan 2200 00:00:00 GMT", "Mon, 01 Jan 2300 00:00:00 GMT"}) {
    // A terminal run whose verdict settles: the long wait the server asks
    // for ends at the deadline.
    harness h;
    h.server->on(
        kGet, {{200, runJSON("finished", late)}, {429, "", retry}, {200, runJSON("finished", R"(,"verdict":"fail")")}});
    EXPECT_EQ(h.wait({"--timeout", "40s"}), 20) << retry;
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 35s})) << retry;

    // Past the deadline the settling bounds the wait; a server that still
    // refuses then leaves the run as last read.
    harness refusing;
    refusing.server->on(kGet, {{200, runJSON("finished", late)},
                               {429, "", retry},
                               {429, "", retry},
                               {429, "", retry},
                               {200, runJSON("finished", R"(,"verdict":"fail")")}});
    EXPECT_EQ(refusing.wait({"--timeout", "10s"}), 21) << retry;
    EXPECT_EQ(refusing.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 5s, 80s})) << retry;
    EXPECT_EQ(refusing.server->count("GET"), 4) << retry;

    // A running run: cut at the deadline whichever form the header has.
    harness running;
    running.server->on(kGet, {{429, "", retry}, {200, runJSON("running")}});
    EXPECT_EQ(running.wait({"--timeout", "40s"}), 25) << retry;
    EXPECT_EQ(running.sleeps, (std::vector<std::chrono::nanoseconds>{40s})) << retry;
  }
}

TEST(Watch, ATimeOutBeyondTheClockMeansNoDeadline) {
  for (std::string timeout : {"2562047h", "2562047h47m16.854775807s", "2100000h"}) {
    harness h;
    h.server->on(kGet,
                 {{200, runJSON("running")}, {429, "", "86400"}, {200, runJSON("finished", R"(,"verdict":"pass")")}});
    EXPECT_EQ(h.wait({"--timeout", timeout}), 0) << timeout << h.err.str();
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 24h})) << timeout;
  }
}

TEST(Watch, AFinishedPreflightWaitsForItsCompleteResult) {
  const std::string preflight = runJSON("finished", R"(,"preflight":{"vus":2})");
  harness h;
  h.server->on(kGet, {{200, preflight}});
  h.server->on(kGet + "/preflight", {{500, ""},
                                     {200, R"({"status":"running","complete":false})"},
                                     {200, R"({"status":"passed","complete":true,"findings":[]})"}});
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.server->count(kGet + "/preflight"), 3);
  EXPECT_EQ(h.out.str().substr(0, 39), "Run #7 finished: preflight passed\nRun: ");

  harness incomplete;
  incomplete.server->on(kGet, {{200, preflight}});
  incomplete.server->on(kGet + "/preflight", {{200, R"({"status":"incomplete","complete":false})"}});
  EXPECT_EQ(incomplete.wait({"--timeout", "20s", "-o", "json"}), 26);
  EXPECT_EQ(incomplete.server->count(kGet + "/preflight"), 5);  // at 0, 5, 10, 15 and 20 seconds
  EXPECT_THAT(incomplete.out.str(),
              HasSubstr("\"preflight\": {\n    \"status\": \"incomplete\",\n    \"findings\": []"));
}

// The live view on a terminal: metrics answers of every kind leave the
// follow as it is on a pipe (outcome, exit code, when the run is read, the
// lines printed); only the block between the lines differs.
namespace live {

const std::string kMetrics = "POST " + kRunPath + "/metrics/query";

std::string seriesAnswer(std::initializer_list<double> values) {
  std::string points;
  int i = 0;
  for (double v : values) {
    if (!points.empty()) points += ",";
    points += fmt::format(R"({{"at":"2027-01-15T08:00:{:02d}Z","value":{},"count":1}})", i++ * 10, v);
  }
  return R"({"metric":"http_req_duration","runId":"r","resolutionSeconds":10,"series":[{"labels":{},"unit":"ms","points":[)" +
         points + "]}]}";
}

struct followed {
  int code = -1;
  std::string err, out;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::chrono::system_clock::time_point> reads;  // of the run
  int metricsAsked = 0;
};

// One run wait: two polls while running, then the end; `metrics` answers
// every metrics query, each taking `cost` of the clock.
followed follow(bool terminal, std::vector<fakes::reply> metrics, std::vector<std::string> extra = {},
                std::map<std::string, std::string> vars = {},
                std::chrono::milliseconds cost = std::chrono::milliseconds(300)) {
  harness h;
  h.env.StderrTerminal = terminal;
  h.env.StderrColumns = [] { return 60; };
  h.vars["LANG"] = "C.UTF-8";
  for (auto& [k, v] : vars) h.vars[k] = v;
  const std::string running = runJSON("running", R"(,"virtualUsers":50,"runningAt":"2027-01-15T08:00:00Z",
      "thresholds":[{"metric":"http_req_duration","expression":"p(95)<500","status":"pending"}])");
  h.server->on(kGet, {{200, running}, {200, running}, {200, runJSON("finished", R"(,"verdict":"pass")")}});
  h.server->on(kMetrics, std::move(metrics));
  followed f;
  h.server->onRequest = [&](const std::string& route) {
    if (route == kGet) f.reads.push_back(h.now);
    if (route == kMetrics) {
      ++f.metricsAsked;
      h.now += cost;
    }
  };
  f.code = h.wait(extra);
  f.err = h.err.str();
  f.out = h.out.str();
  f.sleeps = h.sleeps;
  return f;
}

// The terminal's bytes less the view's own erasures, and how many there were.
std::pair<std::string, int> withoutErasures(std::string shown) {
  static const std::regex erase("\r\x1b\\[[1-5]A\x1b\\[J");
  int n = 0;
  for (std::sregex_iterator it(shown.begin(), shown.end(), erase), end; it != end; ++it) ++n;
  return {std::regex_replace(shown, erase, ""), n};
}

const std::string kPipeLines = "Run #7 running 50 virtual users\nRun #7 finished\n";

TEST(LiveView, DrawnEachPollBetweenTheLinesAndErasedAtTheEnd) {
  auto shown = follow(true, {{200, seriesAnswer({120, 300, 612})}});
  auto piped = follow(false, {{200, seriesAnswer({120, 300, 612})}});
  EXPECT_EQ(piped.err, kPipeLines);
  EXPECT_EQ(piped.metricsAsked, 0);

  EXPECT_EQ(shown.code, piped.code);
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_EQ(shown.reads, piped.reads);
  EXPECT_EQ(shown.metricsAsked, 8);  // four series at each of the two polls while running
  auto [text, erasures] = withoutErasures(shown.err);
  EXPECT_EQ(erasures, 2);  // the first block by the second, the second by the last line
  EXPECT_THAT(shown.err, testing::StartsWith("Run #7 running 50 virtual users\nRun #7 running \u00B7 "));
  EXPECT_THAT(text, HasSubstr("p95 612 ms  threshold p(95)<500 \u2717 fail\np95 over the run \u2582\u2584\u2588\n"));
  EXPECT_THAT(shown.err, testing::EndsWith("\x1b[JRun #7 finished\n"));
}

TEST(LiveView, FailedSlowOrHostileMetricsChangeNothing) {
  const auto baseline = follow(false, {});
  struct {
    const char* what;
    std::vector<fakes::reply> metrics;
  } cases[] = {
      {"refused", {{500, R"({"code":"internal","status":500})"}}},
      {"unreachable", {{0, "", "", true}}},
      {"hangs past the poll", {{200, "", "", false, "", {}, true}}},
      {"not json", {{200, "<html>\x1b[2J"}}},
      {"hostile text", {{200, R"({"series":[{"labels":{"x":"\u001b]0;owned\u0007"},"unit":"\u001b[2J",
          "points":[{"at":"\u001b[2J","value":1}]}]})"}}},
      {"huge values", {{200, seriesAnswer({1e300, 1e308})}}},
  };
  for (const auto& c : cases) {
    auto shown = follow(true, c.metrics, {"--poll", "2s"}, {}, std::chrono::milliseconds(0));
    auto piped = follow(false, c.metrics, {"--poll", "2s"}, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(shown.code, baseline.code) << c.what;
    EXPECT_EQ(shown.out, baseline.out) << c.what;
    EXPECT_EQ(shown.reads, piped.reads) << c.what;
    EXPECT_EQ(shown.sleeps, piped.sleeps) << c.what;
    EXPECT_EQ(piped.err, kPipeLines) << c.what;
    auto [text, erasures] = withoutErasures(shown.err);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.what << ": " << shown.err;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << c.what;
    EXPECT_THAT(text, HasSubstr(kPipeLines.substr(0, 32))) << c.what;
    EXPECT_THAT(text, testing::EndsWith("Run #7 finished\n")) << c.what;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::size_t points = 0;
      for (std::size_t i = at; i < end; ++i) points += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      EXPECT_LE(points, 59u) << c.what << ": " << text.substr(at, end - at);
    }
  }
}

TEST(LiveView, TurnedOffByTheFlagOrTheEnvironment) {
  const std::vector<fakes::reply> metrics{{200, seriesAnswer({1, 2})}};
  for (auto off : {follow(true, metrics, {"--no-live-view"}), follow(true, metrics, {}, {{"FERROVANE_NO_LIVE_VIEW", "1"}}),
                   follow(true, metrics, {}, {{"TERM", "dumb"}})}) {
    EXPECT_EQ(off.err, kPipeLines);
    EXPECT_EQ(off.metricsAsked, 0);
  }
}

// The time the series take comes out of the wait: the run is read when it
// would be without the view.
TEST(LiveView, KeepsThePaceOfTheReads) {
  auto shown = follow(true, {{200, seriesAnswer({100})}}, {"--poll", "5s"}, {}, std::chrono::milliseconds(400));
  auto piped = follow(false, {{200, seriesAnswer({100})}}, {"--poll", "5s"}, {}, std::chrono::milliseconds(400));
  EXPECT_EQ(shown.reads, piped.reads);
  EXPECT_EQ(shown.sleeps, (std::vector<std::chrono::nanoseconds>{5s - 1600ms, 5s - 1600ms}));
}

}  // namespace live

}  // namespace
}  // namespace ferrovane::cli
