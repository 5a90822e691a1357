#include "internal/cli/gate/finish.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/cli/errors.h"
#include "internal/cli/gate/ci_outputs.h"
#include "internal/cli/gate/job_summary.h"
#include "internal/cli/gate/run_series.h"
#include "internal/cli/safe.h"

namespace ferrovane::cli {

namespace {

// Width in characters (code points) of a UTF-8 text.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(std::string text, std::size_t to) {
  std::size_t w = width(text);
  if (w < to) text.append(to - w, ' ');
  return text;
}

const sanitizer kSafe = [](std::string_view text) { return safeLine(text); };

void print(app& a, std::string_view text) { (void)a.env.Stderr->write(text); }

constexpr auto kSummarySeriesLimit = std::chrono::seconds(5);

}  // namespace

std::string tableSummary(endState state, const Summary& s) {
  std::string out = headline(state, s) + "\n";
  if (!s.FailedThresholds.empty()) {
    out += "Failed thresholds:\n";
    std::size_t nameWidth = 0;
    for (const auto& t : s.FailedThresholds) nameWidth = std::max(nameWidth, width(safeLine(thresholdName(t))));
    for (const auto& t : s.FailedThresholds) {
      out += fmt::format("  {}  {}  {}  ({})\n", pad(safeLine(thresholdName(t)), nameWidth),
                         pad(safeLine(t.Expression), 12), observed(t), judgedText(t.JudgedBy));
    }
  }
  if (s.Preflight) {
    for (const auto& line : preflightLines(*s.Preflight, kSafe)) out += "Found:  " + line + "\n";
    if (s.ExitCode == 26) {
      out +=
          "The preflight did not pass: fix the scenario (findings above, details on the page of the run), then run "
          "it again.\n";
    }
  }
  for (std::size_t i = 0; i < s.VerdictReasons.size(); ++i) {
    out += (i == 0 ? "Why:    " : "        ") +
           reasonText(s.VerdictReasons[i].Code, s.VerdictReasons[i].Params, kSafe) + "\n";
  }
  if (!s.Links.Run.empty()) out += "Run:    " + safeLine(s.Links.Run) + "\n";
  if (!s.Links.Report.empty()) out += "Report: " + safeLine(s.Links.Report) + "\n";
  return out;
}

Error finish(app& a, const Context& ctx, const client& apiClient, endState state, const runDoc& doc,
             const waitOptions& opts) {
  const int code = exitOf(state, opts.allowNoVerdict, doc);
  Summary s = summary(apiClient, code, doc);
  if (terminal(doc.Status)) {
    if (!opts.junit.empty()) writeJUnit(a, ctx, apiClient, opts.junit, doc);
    if ((opts.report || !opts.reportFile.empty()) && state == endState::ended && doc.Status != "failed" &&
        !doc.isPreflight()) {
      s.Links.Report = generateReport(a, ctx, apiClient, doc, opts);
    }
  }
  if (!opts.summary.empty()) {
    if (Error err = writeFile(opts.summary, summaryJSON(s))) {
      print(a, fmt::format("Could not write {}: {}\n", safeLine(opts.summary), safeLine(err.text())));
    }
  }
  if (std::string step = a.env.Getenv("GITHUB_STEP_SUMMARY"); !step.empty() && !opts.noCISummary) {
    // The series are best effort: without them the summary is the same, less the charts.
    runSeries series;
    if (!s.NeverRead) series = readRunSeries(a, ctx, apiClient, doc.ProjectID, doc.ID, kSummarySeriesLimit);
    if (Error err = appendFile(step, markdownSummary(state, s, series, &doc))) {
      print(a, fmt::format("Could not write the job summary: {}\n", safeLine(err.text())));
    }
  }
  if (a.output() == outputFormat::json) {
    (void)a.env.Stdout->write(summaryJSON(s));
  } else {
    (void)a.env.Stdout->write(tableSummary(state, s));
  }
  if (code == 0) return {};
  auto err = std::make_shared<exitError>();
  err->code = code;
  err->msg = headline(state, s);
  err->quiet = true;
  return Error(std::move(err));
}

}  // namespace ferrovane::cli
