#include "internal/cli/gate/live_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/safe.h"
#include "internal/platform/cmdline/duration.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

constexpr std::size_t kAssumedColumns = 80;

// `text` cut to `room` code points.
std::string cut(std::string text, std::size_t room) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points == room) {
      text.resize(i);
      break;
    }
    ++points;
  }
  return text;
}

std::string milliseconds(double ms) {
  return ms < 10 ? fmt::format("{:.1f} ms", ms) : fmt::format("{:.0f} ms", ms);
}

std::string perSecond(double rate) { return rate < 100 ? fmt::format("{:.1f}", rate) : fmt::format("{:.0f}", rate); }

std::string percent(double fraction) {
  double p = fraction * 100;
  return p < 10 ? fmt::format("{:.2f}%", p) : fmt::format("{:.1f}%", p);
}

std::optional<double> last(const std::vector<seriesPoint>& points) {
  if (points.empty()) return std::nullopt;
  return points.back().value;
}

std::vector<double> values(const std::vector<seriesPoint>& points) {
  std::vector<double> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(p.value);
  return out;
}

}  // namespace

bool liveViewWanted(const Env& env, bool turnedOff) {
  if (!env.StderrTerminal || turnedOff) return false;
  auto var = [&](std::string_view name) { return env.Getenv ? env.Getenv(name) : std::string(); };
  if (var("FERROVANE_NO_LIVE_VIEW") == "1") return false;
  // A terminal that cannot move its cursor would show every drawing.
  std::string term = var("TERM");
  return term != "dumb";
}

bool unicodeTerminal(const Env& env) {
  auto var = [&](std::string_view name) { return env.Getenv ? env.Getenv(name) : std::string(); };
  std::string locale = var("LC_ALL");
  if (locale.empty()) locale = var("LC_CTYPE");
  if (locale.empty()) locale = var("LANG");
  std::string lower = text::toLower(locale);
  bool utf8 = lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  return utf8 && var("TERM") != "linux";
}

std::string sparkline(const std::vector<double>& values, std::size_t width, bool unicode) {
  static constexpr std::string_view kBars[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                               "\u2585", "\u2586", "\u2587", "\u2588"};
  static constexpr std::string_view kAscii = "_.-:=+*#";
  std::size_t from = values.size() > width ? values.size() - width : 0;
  double top = 0;
  for (std::size_t i = from; i < values.size(); ++i) top = std::max(top, values[i]);
  std::string out;
  for (std::size_t i = from; i < values.size(); ++i) {
    double v = std::max(values[i], 0.0);
    std::size_t level = top > 0 ? static_cast<std::size_t>(std::lround(v / top * 7)) : 0;
    level = std::min<std::size_t>(level, 7);
    if (unicode)
      out += kBars[level];
    else
      out += kAscii[level];
  }
  return out;
}

std::optional<p95Limit> findP95Limit(const runDoc& doc) {
  for (const auto& t : doc.Thresholds) {
    if (t.Metric != "http_req_duration") continue;
    std::string_view e = text::trimSpace(t.Expression, " ");
    if (!e.starts_with("p(95)")) continue;
    // Only the threshold on the whole metric speaks for the run.
    if (!t.Key.empty() && t.Key != t.Metric) continue;
    p95Limit limit{t.Expression, std::nullopt, false, t.Status};
    e.remove_prefix(5);
    e = text::trimSpace(e, " ");
    if (e.starts_with("<=")) {
      limit.inclusive = true;
      e.remove_prefix(2);
    } else if (e.starts_with("<")) {
      e.remove_prefix(1);
    } else {
      return limit;
    }
    e = text::trimSpace(e, " ");
    double n = 0;
    auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), n);
    if (ec == std::errc() && end == e.data() + e.size() && std::isfinite(n)) limit.ms = n;
    return limit;
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> runElapsed(const runDoc& doc, const runSeries& series, timePoint now) {
  const std::optional<timePoint>& since = doc.RunningAt ? doc.RunningAt : doc.StartedAt;
  if (!since) return std::nullopt;
  for (const auto* part : {&series.vus, &series.requestRate, &series.p95, &series.errorRate})
    if (!part->empty()) now = std::max(now, part->back().at);
  return now - *since;
}

std::vector<std::string> liveLines(const runDoc& doc, const runSeries& series,
                                   std::optional<std::chrono::nanoseconds> elapsed, std::size_t room, bool unicode) {
  const std::string_view dot = unicode ? " \u00B7 " : " | ";
  std::vector<std::string> lines;

  std::string head = fmt::format("{} #{} {}", doc.isPreflight() ? "Preflight" : "Run", doc.Number, safeLine(doc.Status));
  if (elapsed) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::max(*elapsed, std::chrono::nanoseconds(0)));
    head += fmt::format("{}{} elapsed", dot, formatDuration(whole));
  }
  lines.push_back(std::move(head));

  std::optional<double> vus = last(series.vus);
  if (!vus && (doc.VirtualUsers || doc.MaxVUs)) {
    vus = static_cast<double>(doc.VirtualUsers ? *doc.VirtualUsers : doc.MaxVUs);
  }
  auto rate = last(series.requestRate);
  auto errors = last(series.errorRate);
  lines.push_back(fmt::format("{} virtual users{}{} req/s{}{} errors", vus ? fmt::format("{:.0f}", *vus) : "-", dot,
                              rate ? perSecond(*rate) : "-", dot, errors ? percent(*errors) : "-"));

  auto p95 = last(series.p95);
  std::string line = "p95 " + (p95 ? milliseconds(*p95) : std::string("-"));
  if (auto limit = findP95Limit(doc)) {
    line += "  threshold " + safeLine(limit->expression);
    std::optional<bool> passing;
    if (limit->status == "pass" || limit->status == "fail") {
      passing = limit->status == "pass";
    } else if (limit->ms && p95) {
      passing = limit->inclusive ? *p95 <= *limit->ms : *p95 < *limit->ms;
    }
    if (passing) {
      if (unicode)
        line += *passing ? " \u2713 pass" : " \u2717 fail";
      else
        line += *passing ? " [ok] pass" : " [x] fail";
    }
  }
  lines.push_back(std::move(line));

  if (!series.p95.empty()) {
    constexpr std::string_view label = "p95 over the run ";
    std::size_t width = room > label.size() ? room - label.size() : 1;
    lines.push_back(std::string(label) + sparkline(values(series.p95), width, unicode));
  }

  for (auto& l : lines) l = cut(std::move(l), room);
  return lines;
}

liveView::liveView(Writer& terminal, std::function<int()> columns)
    : out_(terminal), columns_(std::move(columns)) {}

liveView::~liveView() { erase(); }

std::size_t liveView::room() const {
  int columns = columns_ ? columns_() : 0;
  std::size_t width = columns > 0 ? static_cast<std::size_t>(columns) : kAssumedColumns;
  return width > 1 ? width - 1 : 1;
}

Error liveView::write(std::string_view bytes) {
  erase();
  return out_.write(bytes);
}

namespace {
// Back to the first line of a block of `n` lines and clear from there down.
std::string eraseBlock(std::size_t n) { return n ? fmt::format("\r\x1b[{}A\x1b[J", n) : std::string(); }
}  // namespace

void liveView::draw(const std::vector<std::string>& lines) {
  // One write per drawing: the terminal never shows half a block.
  std::string frame = eraseBlock(shown_);
  const std::size_t n = std::min(lines.size(), kLiveLines);
  for (std::size_t i = 0; i < n; ++i) frame += lines[i] + "\n";
  shown_ = n;
  (void)out_.write(frame);
}

void liveView::erase() {
  if (shown_ == 0) return;
  (void)out_.write(eraseBlock(shown_));
  shown_ = 0;
}

}  // namespace ferrovane::cli
