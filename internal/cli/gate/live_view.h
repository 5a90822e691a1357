// The live view of a followed run on a terminal: a block of a few lines
// (status and elapsed time, load, p95 against its threshold, error rate, a
// sparkline of p95) redrawn in place at each poll and erased when the
// follow ends. Pipes and logs never see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/gate/run_document.h"
#include "internal/cli/gate/run_series.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

struct Env;

// The most lines the block takes.
inline constexpr std::size_t kLiveLines = 5;

// Whether a follow shows the view: standard error is a terminal that can
// move its cursor, and neither --no-live-view (`turnedOff`) nor
// FERROVANE_NO_LIVE_VIEW=1 asks for plain lines.
bool liveViewWanted(const Env& env, bool turnedOff);
// Whether the terminal shows Unicode: the locale's character set is UTF-8
// (LC_ALL, else LC_CTYPE, else LANG) and it is not the Linux console, whose
// fonts lack the block characters.
bool unicodeTerminal(const Env& env);

// `values` as one bar character each, scaled from zero to their largest;
// the last `width` of them when there are more.
std::string sparkline(const std::vector<double>& values, std::size_t width, bool unicode);

// The threshold on p95 of http_req_duration, when the run has one.
struct p95Limit {
  std::string expression;  // as the server wrote it
  std::optional<double> ms;  // the number it compares with, when it reads as p(95)<N or p(95)<=N
  bool inclusive = false;
  std::string status;  // the server's: pass, fail, pending, ...
};
std::optional<p95Limit> findP95Limit(const runDoc& doc);

// How long the run has been going at `now`: since its load began, else since
// it was prepared; none before either. The server's clock may run ahead of
// ours (skew, or a simulated clock), so the newest point of its series counts
// as a time the run has certainly reached.
std::optional<std::chrono::nanoseconds> runElapsed(const runDoc& doc, const runSeries& series, timePoint now);

// The lines of the block, each at most `room` characters (code points).
// elapsed: since the load began (or the run was prepared), as far as known.
std::vector<std::string> liveLines(const runDoc& doc, const runSeries& series,
                                   std::optional<std::chrono::nanoseconds> elapsed, std::size_t room, bool unicode);

// The terminal writer while the view is up: anything written through it
// (progress lines, retries, notices) first erases the block, so that the
// lines stay in the terminal's history and the block comes back below them
// at the next drawing.
class liveView final : public Writer {
 public:
  // `columns`: the terminal's width, asked at each drawing; 0 or empty:
  // unknown, taken as 80.
  liveView(Writer& terminal, std::function<int()> columns);
  ~liveView() override;  // erases the block
  liveView(const liveView&) = delete;
  liveView& operator=(const liveView&) = delete;

  Error write(std::string_view bytes) override;
  // Replaces the block with `lines` (at most kLiveLines are shown).
  void draw(const std::vector<std::string>& lines);
  void erase();
  // The characters a line may take now: short of the last column, so that
  // no line wraps (a wrapped line would leave a row behind at each drawing).
  std::size_t room() const;

 private:
  Writer& out_;
  std::function<int()> columns_;
  std::size_t shown_ = 0;  // lines of the block on the terminal
};

}  // namespace ferrovane::cli
