// The run page's chart: metric series over the run as inline SVG, one panel
// per series with its own scale, and a plain table of the same points.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ferrovane::devserver::pages {

struct ChartPoint {
  double at = 0;  // seconds since the epoch
  double value = 0;
};

struct ChartSeries {
  std::string metric;    // the series' metric name (program text)
  std::string label;     // what the panel shows (program text)
  std::string unit;      // already HTML
  std::string cssClass;  // its colour
  std::vector<ChartPoint> points;
  std::optional<double> limit;  // a threshold drawn across the panel
  std::string limitLabel;       // already HTML
};

// A value as the page writes it: at most six significant digits.
std::string chartNumber(double value);

// The chart of `series` over [from, to] (seconds since the epoch; a span of
// none is widened to the points'). Without a single point: the empty state.
std::string chartFigure(const std::vector<ChartSeries>& series, double from, double to);

}  // namespace ferrovane::devserver::pages
