#include "internal/cli/gate/follow.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace ferrovane::cli
