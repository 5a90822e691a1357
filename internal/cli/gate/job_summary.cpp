#include "internal/cli/gate/job_summary.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/cli/gate/live_view.h"

#include "internal/cli/safe.h"

namespace ferrovane::cli {

namespace {

const sanitizer kCode = [](std::string_view text) { return mdCode(text); };

// The most points a chart shows; longer series give the largest value of
// each stretch, so that no peak is lost.
constexpr std::size_t kChartPoints = 60;

std::vector<double> thinned(const std::vector<seriesPoint>& points) {
  std::vector<double> out;
  if (points.empty()) return out;
  const std::size_t n = points.size();
  const std::size_t buckets = std::min(n, kChartPoints);
  for (std::size_t b = 0; b < buckets; ++b) {
    std::size_t from = b * n / buckets, to = (b + 1) * n / buckets;
    double top = points[from].value;
    for (std::size_t i = from; i < to; ++i) top = std::max(top, points[i].value);
    out.push_back(top);
  }
  return out;
}

std::string number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{:.1f}", v);
}

std::string numbers(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : ", ") + number(v);
  return out;
}

// A top of the y axis a little above `peak`, on a round figure.
double axisTop(double peak) {
  if (peak <= 0) return 1;
  double step = std::pow(10.0, std::floor(std::log10(peak * 1.1)));
  return std::ceil(peak * 1.1 / step) * step;
}

// The x axis: the time the series covers, in seconds or minutes.
std::string timeAxis(const std::vector<seriesPoint>& points) {
  auto span = std::chrono::duration_cast<std::chrono::seconds>(points.back().at - points.front().at).count();
  if (span >= 180) return fmt::format("x-axis \"minutes\" 0 --> {}", number(std::ceil(span / 6.0) / 10.0));
  return fmt::format("x-axis \"seconds\" 0 --> {}", std::max<long long>(span, 1));
}

double peak(const std::vector<double>& values) {
  double top = 0;
  for (double v : values) top = std::max(top, v);
  return top;
}


}  // namespace

std::string mdEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c > ' ' && c < 0x7F && !std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

std::string mdCode(std::string_view text) {
  std::string clean = safeLine(text);
  if (clean.empty()) return "-";
  std::size_t longest = 0, run = 0;
  for (char c : clean) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  if (clean.front() == '`' || clean.back() == '`') clean = " " + clean + " ";
  return fence + clean + fence;
}

std::string mdCell(std::string_view text) {
  std::string out;
  for (char c : mdCode(text)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string mdURL(std::string_view link) {
  std::string out;
  for (char c : safeLine(link)) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      case '[':
        out += "%5B";
        break;
      case ']':
        out += "%5D";
        break;
      case '`':
        out += "%60";
        break;
      case '\\':
        out += "%5C";
        break;
      case '"':
        out += "%22";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string markdownCharts(const runSeries& series, const runDoc* doc) {
  if (series.p95.empty() && series.vus.empty()) return {};
  std::optional<p95Limit> limit = doc ? findP95Limit(*doc) : std::nullopt;
  std::string out;
  std::vector<std::string> sparks;
  if (!series.p95.empty()) {
    auto p95 = thinned(series.p95);
    double top = peak(p95);
    out += "```mermaid\nxychart-beta\n";
    out += limit && limit->ms ? "    title \"p95 response time (ms) and its threshold\"\n"
                              : "    title \"p95 response time (ms)\"\n";
    out += "    " + timeAxis(series.p95) + "\n";
    out += fmt::format("    y-axis \"ms\" 0 --> {}\n", number(axisTop(std::max(top, limit && limit->ms ? *limit->ms : 0))));
    out += "    line [" + numbers(p95) + "]\n";
    if (limit && limit->ms) out += "    line [" + numbers(std::vector<double>(p95.size(), *limit->ms)) + "]\n";
    out += "```\n\n";
    std::string spark = "p95 " + sparkline(p95, p95.size(), true) + " (peak " + number(std::round(top)) + " ms";
    if (limit) spark += ", threshold " + mdCode(limit->expression);
    sparks.push_back(spark + ")");
  }
  if (!series.vus.empty()) {
    auto vus = thinned(series.vus);
    double top = peak(vus);
    out += "```mermaid\nxychart-beta\n    title \"Virtual users\"\n";
    out += "    " + timeAxis(series.vus) + "\n";
    out += fmt::format("    y-axis \"virtual users\" 0 --> {}\n", number(axisTop(top)));
    out += "    bar [" + numbers(vus) + "]\n```\n\n";
    sparks.push_back("virtual users " + sparkline(vus, vus.size(), true) + " (peak " + number(std::round(top)) + ")");
  }
  for (std::size_t i = 0; i < sparks.size(); ++i) out += (i ? " \u00B7 " : "") + sparks[i];
  out += "\n\n";
  return out;
}

std::string markdownSummary(endState state, const Summary& s, const runSeries& series, const runDoc* doc) {
  // A run never read is named by its id when its number is not known.
  const std::string name = s.NeverRead && s.Number == 0 ? "run " + mdCode(s.RunID) : fmt::format("run #{}", s.Number);
  std::string out = fmt::format("### Ferrovane {}: {}\n\n", name, mdEscape(outcome(state, s)));
  out += fmt::format("Status: {}, exit code {}\n\n", s.NeverRead ? "never read" : mdEscape(safeLine(s.Status)),
                     s.ExitCode);
  if (!s.FailedThresholds.empty()) {
    out += "| Failed threshold | Condition | Observed | Judged by |\n| --- | --- | --- | --- |\n";
    for (const auto& t : s.FailedThresholds) {
      std::string judged = judgedText(t.JudgedBy);
      if (judged.starts_with("judged by ")) judged.erase(0, 10);
      out +=
          fmt::format("| {} | {} | {} | {} |\n", mdCell(thresholdName(t)), mdCell(t.Expression), observed(t), judged);
    }
    out += "\n";
  }
  bool listed = false;
  if (s.Preflight) {
    for (const auto& line : preflightLines(*s.Preflight, kCode)) {
      out += "- " + line + "\n";
      listed = true;
    }
  }
  for (const auto& r : s.VerdictReasons) {
    out += "- " + reasonText(r.Code, r.Params, kCode) + "\n";
    listed = true;
  }
  // An empty line ends the list: the link line right after it would be read as
  // part of its last item.
  if (listed) out += "\n";
  out += markdownCharts(series, doc);
  if (!s.Links.Run.empty()) {
    out += fmt::format("[Open the run]({})", mdURL(s.Links.Run));
    if (!s.Links.Report.empty()) out += fmt::format(" \u00B7 [Open the report]({})", mdURL(s.Links.Report));
    out += "\n\n";
  }
  return out;
}

}  // namespace ferrovane::cli
