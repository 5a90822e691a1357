#include "internal/cli/gate/live_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/cli/gate/gate_fixture_test.h"

namespace ferrovane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<seriesPoint> points(std::initializer_list<double> values) {
  std::vector<seriesPoint> out;
  timePoint t{std::chrono::seconds(1'800'000'000)};
  for (double v : values) {
    out.push_back({t, v});
    t += std::chrono::seconds(10);
  }
  return out;
}

runDoc running(std::string_view thresholds = R"([{"metric":"http_req_duration","key":"http_req_duration",
    "expression":"p(95)<500","status":"pending"}])") {
  auto doc = parseRunDoc(gatetest::runJSON("running", std::string(R"(,"virtualUsers":50,"thresholds":)") +
                                                           std::string(thresholds)));
  return doc ? *doc : runDoc{};
}

TEST(Sparkline, ScaledFromZeroToTheLargestAndCutToTheLatest) {
  struct {
    std::vector<double> values;
    std::size_t width;
    bool unicode;
    std::string want;
  } cases[] = {
      {{}, 10, true, ""},
      {{0, 0}, 10, true, "\u2581\u2581"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 10, true, "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 10, false, "_.-:=+*#"},
      {{100, 0, 7, 7}, 2, false, "##"},  // the peak left the window: the scale follows
      {{-5, 10}, 5, false, "_#"},
  };
  for (const auto& c : cases) EXPECT_EQ(sparkline(c.values, c.width, c.unicode), c.want);
}

TEST(LiveLines, ShowLoadAndP95AgainstItsThreshold) {
  runSeries s;
  s.vus = points({10, 30, 50});
  s.requestRate = points({20, 60, 123.4});
  s.p95 = points({120, 300, 612});
  s.errorRate = points({0, 0.001, 0.0125});
  auto lines = liveLines(running(), s, 65s, 79, true);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Run #7 running \u00B7 1m5s elapsed");
  EXPECT_EQ(lines[1], "50 virtual users \u00B7 123 req/s \u00B7 1.25% errors");
  EXPECT_EQ(lines[2], "p95 612 ms  threshold p(95)<500 \u2717 fail");
  EXPECT_EQ(lines[3], "p95 over the run \u2582\u2584\u2588");

  auto ascii = liveLines(running(), s, 65s, 79, false);
  EXPECT_EQ(ascii[0], "Run #7 running | 1m5s elapsed");
  EXPECT_EQ(ascii[2], "p95 612 ms  threshold p(95)<500 [x] fail");
  EXPECT_EQ(ascii[3], "p95 over the run .:#");

  // The server's judgement, when it gave one, is the mark.
  auto judged = liveLines(running(R"([{"metric":"http_req_duration","expression":"p(95)<500","status":"pass"}])"), s,
                          std::nullopt, 79, false);
  EXPECT_EQ(judged[0], "Run #7 running");
  EXPECT_EQ(judged[2], "p95 612 ms  threshold p(95)<500 [ok] pass");
}

TEST(LiveLines, WithoutSeriesOrThresholdAndInANarrowTerminal) {
  auto bare = liveLines(running("[]"), runSeries{}, 3s, 79, true);
  EXPECT_EQ(bare, (std::vector<std::string>{"Run #7 running \u00B7 3s elapsed",
                                            "50 virtual users \u00B7 - req/s \u00B7 - errors", "p95 -"}));

  runSeries s;
  s.p95 = points({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
  for (const auto& line : liveLines(running(), s, 3s, 20, true)) {
    std::size_t points = 0;
    for (unsigned char c : line) points += (c & 0xC0) != 0x80;
    EXPECT_LE(points, 20u) << line;
  }
}

TEST(LiveLines, ServerTextIsMadeSafe) {
  auto doc = running(R"([{"metric":"http_req_duration","expression":"p(95)<500\u001b[2J\u202e","status":"x"}])");
  doc.Status = "running\x1b]0;owned\x07";
  for (const auto& line : liveLines(doc, runSeries{}, std::nullopt, 200, true)) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_EQ(line.find("\u202e"), std::string::npos) << line;
  }
}

// Elapsed time counts from the load's start, else the preparation; a server
// clock ahead of ours (a simulated one, or skew) is read off its newest point.
TEST(RunElapsed, FromTheLoadOrThePreparationAndNeverBehindTheServersSeries) {
  const timePoint t0{std::chrono::seconds(1'800'000'000)};
  runDoc doc;
  EXPECT_FALSE(runElapsed(doc, runSeries{}, t0).has_value());
  doc.StartedAt = t0;
  EXPECT_EQ(runElapsed(doc, runSeries{}, t0 + 7s), 7s);
  doc.RunningAt = t0 + 2s;
  EXPECT_EQ(runElapsed(doc, runSeries{}, t0 + 7s), 5s);

  runSeries ahead;
  ahead.p95 = points({300, 310, 320});  // the newest at t0 + 20 s
  EXPECT_EQ(runElapsed(doc, ahead, t0 + 7s), 18s);
  EXPECT_EQ(runElapsed(doc, ahead, t0 + 30s), 28s);
}

TEST(LiveViewWriter, RedrawsInPlaceAndErasesBeforeOtherText) {
  StringWriter terminal;
  int columns = 30;
  {
    liveView view(terminal, [&] { return columns; });
    EXPECT_EQ(view.room(), 29u);
    view.draw({"a", "b", "c"});
    view.draw({"d", "e"});
    (void)view.write("Run #7 finished\n");
    view.draw({"f", "g", "h", "i", "j", "k"});  // five at most
  }
  EXPECT_EQ(terminal.str(),
            "a\nb\nc\n"
            "\r\x1b[3A\x1b[Jd\ne\n"
            "\r\x1b[2A\x1b[JRun #7 finished\n"
            "f\ng\nh\ni\nj\n"
            "\r\x1b[5A\x1b[J");

  StringWriter unknown;
  liveView wide(unknown, {});
  EXPECT_EQ(wide.room(), 79u);
  (void)wide.write("plain\n");  // nothing drawn yet: nothing to erase
  EXPECT_EQ(unknown.str(), "plain\n");
}

TEST(LiveViewWanted, TerminalAndNotTurnedOff) {
  struct {
    bool terminal;
    bool flag;
    std::map<std::string, std::string> vars;
    bool want;
    bool unicode;
  } cases[] = {
      {true, false, {{"LANG", "en_US.UTF-8"}, {"TERM", "xterm-256color"}}, true, true},
      {false, false, {{"LANG", "en_US.UTF-8"}}, false, true},
      {true, true, {}, false, false},
      {true, false, {{"FERROVANE_NO_LIVE_VIEW", "1"}}, false, false},
      {true, false, {{"TERM", "dumb"}}, false, false},
      {true, false, {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true, false},
      {true, false, {{"LC_CTYPE", "de_DE.utf8"}}, true, true},
      {true, false, {{"LANG", "C.UTF-8"}, {"TERM", "linux"}}, true, false},
  };
  for (const auto& c : cases) {
    Env env;
    env.StderrTerminal = c.terminal;
    env.Getenv = [&](std::string_view name) {
      auto it = c.vars.find(std::string(name));
      return it == c.vars.end() ? std::string() : it->second;
    };
    EXPECT_EQ(liveViewWanted(env, c.flag), c.want);
    EXPECT_EQ(unicodeTerminal(env), c.unicode);
  }
}

}  // namespace
}  // namespace ferrovane::cli
