#include "internal/devserver/pages/chart.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace ferrovane::devserver::pages {
namespace {

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

ChartSeries series(const char* metric, std::vector<ChartPoint> points) {
  return {metric, metric, "ms", "s-p95", std::move(points), std::nullopt, ""};
}

TEST(Chart, WithoutPointsDrawsTheEmptyState) {
  std::string out = chartFigure({series("vus", {}), series("http_reqs", {})}, 1000, 1020);
  EXPECT_NE(out.find(R"(data-state="empty")"), std::string::npos);
  EXPECT_NE(out.find("No metric points for this run yet"), std::string::npos);
  EXPECT_EQ(out.find("<polyline"), std::string::npos);
}

TEST(Chart, EveryPointIsDrawnAndListed) {
  ChartSeries p95 = series("http_req_duration", {{1000, 120}, {1005, 640.5}, {1010, 300}});
  p95.limit = 500;
  p95.limitLabel = "p(95)&lt;500";
  std::string out = chartFigure({p95, series("vus", {{1000, 5}, {1020, 10}}), series("http_reqs", {})}, 1000, 1020);
  EXPECT_NE(out.find(R"(data-state="drawn")"), std::string::npos);
  EXPECT_NE(out.find(R"(data-metric="http_req_duration" data-points="3")"), std::string::npos);
  EXPECT_NE(out.find(R"(data-metric="vus" data-points="2")"), std::string::npos);
  EXPECT_NE(out.find(R"(data-metric="http_reqs" data-points="0")"), std::string::npos);
  EXPECT_EQ(count(out, "<polyline"), 2);
  EXPECT_EQ(count(out, R"(<tr data-metric="http_req_duration">)"), 3);
  EXPECT_NE(out.find(R"(<td class="num">640.5</td>)"), std::string::npos);
  // The threshold's line stands below the point that crosses it.
  std::string polyline, limitY;
  ASSERT_TRUE(RE2::PartialMatch(out, R"re(class="s-p95" points="([^"]*)")re", &polyline));
  ASSERT_TRUE(RE2::PartialMatch(out, R"re(class="s-limit"[^>]*y1="([0-9.]+)")re", &limitY));
  double peakY = 0;
  ASSERT_TRUE(RE2::PartialMatch(polyline, R"(^\S+ [0-9.]+,([0-9.]+))", &peakY));
  EXPECT_LT(peakY, std::stod(limitY));
  EXPECT_NE(out.find("p(95)&lt;500"), std::string::npos);
}

TEST(Chart, PointsOutsideTheSpanStayInsideThePanel) {
  std::string out = chartFigure({series("vus", {{900, -5}, {2000, 1e9}})}, 1000, 1020);
  std::string polyline;
  ASSERT_TRUE(RE2::PartialMatch(out, R"re(<polyline [^>]*points="([^"]*)")re", &polyline));
  double x1, y1, x2, y2;
  ASSERT_TRUE(RE2::FullMatch(polyline, R"(([0-9.]+),([0-9.]+) ([0-9.]+),([0-9.]+))", &x1, &y1, &x2, &y2));
  for (double x : {x1, x2}) EXPECT_TRUE(x >= 0 && x <= 720) << x;
  for (double y : {y1, y2}) EXPECT_TRUE(y >= 0 && y <= 150) << y;
}

TEST(Chart, ThreeLongSeriesStaySmall) {
  std::vector<ChartSeries> all;
  for (const char* metric : {"http_req_duration", "http_reqs", "vus"}) {
    ChartSeries s = series(metric, {});
    for (int i = 0; i < 200; ++i) s.points.push_back({1000.0 + i, 123456.789 + i});
    all.push_back(s);
  }
  EXPECT_LT(chartFigure(all, 1000, 1200).size(), 90u * 1024);
}

TEST(Chart, NumbersAsThePageWritesThem) {
  EXPECT_EQ(chartNumber(0), "0");
  EXPECT_EQ(chartNumber(-0.0), "0");
  EXPECT_EQ(chartNumber(310), "310");
  EXPECT_EQ(chartNumber(0.006), "0.006");
  EXPECT_EQ(chartNumber(1234567), "1.23457e+06");
  EXPECT_EQ(chartNumber(std::numeric_limits<double>::quiet_NaN()), "-");
}

}  // namespace
}  // namespace ferrovane::devserver::pages
