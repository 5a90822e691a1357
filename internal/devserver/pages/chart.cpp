#include "internal/devserver/pages/chart.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/devserver/markup.h"

namespace ferrovane::devserver::pages {

namespace {

// The drawing box of one panel, in SVG units.
constexpr double kWidth = 720, kHeight = 150;
constexpr double kLeft = 58, kRight = 704, kTop = 16, kBottom = 122;

// A scale top above every value, rounded up to 1, 2 or 5 times a power of ten.
double niceTop(double largest) {
  if (!(largest > 0) || !std::isfinite(largest)) return 1;
  double power = std::pow(10, std::floor(std::log10(largest)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (largest <= step * power) return step * power;
  return 10 * power;
}

std::string seconds(double s) {
  if (s < 120) return fmt::format("{:.0f}s", s);
  if (s < 7200) return fmt::format("{:.0f}m", s / 60);
  return fmt::format("{:.1f}h", s / 3600);
}

std::string panel(const ChartSeries& s, double from, double to) {
  double top = 0;
  for (const auto& p : s.points) top = std::max(top, p.value);
  if (s.limit) top = std::max(top, *s.limit);
  top = niceTop(top * 1.05);
  auto x = [&](double at) { return kLeft + (kRight - kLeft) * std::clamp((at - from) / (to - from), 0.0, 1.0); };
  auto y = [&](double v) { return kBottom - (kBottom - kTop) * std::clamp(v / top, 0.0, 1.0); };

  std::string out = fmt::format(
      R"(<svg viewBox="0 0 {} {}" role="img" aria-label="{} over the run" data-metric="{}" data-points="{}">)",
      kWidth, kHeight, markupEscape(s.label), markupEscape(s.metric), s.points.size());
  out += fmt::format(R"(<text x="{}" y="11">{} ({})</text>)", kLeft, markupEscape(s.label), s.unit);
  // Frame, a middle grid line and the scale.
  out += fmt::format(R"(<path class="axis" fill="none" d="M{0} {1}V{2}H{3}M{0} {4}H{3}"/>)", kLeft, kTop, kBottom, kRight,
                     (kTop + kBottom) / 2);
  out += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">{}</text>)", kLeft - 6, kTop + 4, chartNumber(top));
  out += fmt::format(R"(<text x="{}" y="{}" text-anchor="end">0</text>)", kLeft - 6, kBottom + 4);
  out += fmt::format(R"(<text x="{}" y="{}">0s</text><text x="{}" y="{}" text-anchor="end">{}</text>)", kLeft,
                     kBottom + 18, kRight, kBottom + 18, seconds(to - from));
  if (s.limit) {
    out += fmt::format(R"(<line class="s-limit" x1="{0}" x2="{1}" y1="{2:.1f}" y2="{2:.1f}"/>)", kLeft, kRight,
                       y(*s.limit));
    out += fmt::format(R"(<text x="{}" y="{:.1f}" text-anchor="end">{}</text>)", kRight, y(*s.limit) - 4,
                       s.limitLabel);
  }
  if (s.points.empty()) {
    out += fmt::format(R"(<text class="empty" x="{}" y="{}" text-anchor="middle">No points yet</text>)",
                       (kLeft + kRight) / 2, (kTop + kBottom) / 2 - 6);
  } else {
    out += fmt::format(R"(<polyline class="{}" points=")", s.cssClass);
    for (std::size_t i = 0; i < s.points.size(); ++i)
      out += fmt::format("{}{:.1f},{:.1f}", i ? " " : "", x(s.points[i].at), y(s.points[i].value));
    out += "\"/>";
  }
  return out + "</svg>";
}

std::string table(const std::vector<ChartSeries>& series, double from) {
  std::string rows;
  for (const auto& s : series)
    for (const auto& p : s.points)
      rows += fmt::format(R"(<tr data-metric="{}"><td>{}</td><td class="num">{}</td><td class="num">{}</td></tr>)",
                          markupEscape(s.metric), markupEscape(s.label), seconds(p.at - from), chartNumber(p.value));
  return "<details><summary>The chart's points</summary><table><thead><tr><th>Series</th><th>At</th>"
         "<th>Value</th></tr></thead><tbody>" +
         rows + "</tbody></table></details>";
}

}  // namespace

std::string chartNumber(double value) {
  if (!std::isfinite(value)) return "-";
  std::string out = fmt::format("{:.6g}", value);
  return out == "-0" ? "0" : out;
}

std::string chartFigure(const std::vector<ChartSeries>& series, double from, double to) {
  bool any = false;
  double first = 0, last = 0;
  for (const auto& s : series)
    for (const auto& p : s.points) {
      first = any ? std::min(first, p.at) : p.at;
      last = any ? std::max(last, p.at) : p.at;
      any = true;
    }
  if (!any)
    return fmt::format(
        R"(<figure class="chart" id="chart" data-state="empty"><svg viewBox="0 0 {0} 120" role="img" )"
        R"(aria-label="No metric points"><rect class="axis" x="1" y="1" width="{1}" height="118" rx="4" fill="none"/>)"
        R"(<text class="empty" x="{2}" y="56" text-anchor="middle">No metric points for this run yet</text>)"
        R"(<text x="{2}" y="80" text-anchor="middle">The server has no series of this run to draw</text></svg>)"
        R"(</figure>)",
        kWidth, kWidth - 2, kWidth / 2);
  if (!(to > from)) {
    from = std::min(from > 0 ? from : first, first);
    to = std::max(to, last);
    if (!(to > from)) to = from + 1;
  }
  std::string legend = "<div class=\"legend\">";
  for (const auto& s : series) legend += fmt::format(R"(<span class="{}">{}</span>)", s.cssClass, markupEscape(s.label));
  legend += "</div>";
  std::string out = R"(<figure class="chart" id="chart" data-state="drawn">)" + legend;
  for (const auto& s : series) out += panel(s, from, to);
  return out + "</figure>" + table(series, from);
}

}  // namespace ferrovane::devserver::pages
