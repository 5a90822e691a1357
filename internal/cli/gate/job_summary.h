// The Markdown summary a CI job shows on its page (GITHUB_STEP_SUMMARY), and
// the escapes that keep outside text inert in it.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/run_series.h"
#include "internal/cli/gate/verdict.h"

namespace ferrovane::cli {

// With the run's series (`doc` gives its threshold), the summary shows them
// as charts (Mermaid, which GitHub draws as pictures) and a line of
// sparklines for renderers that show text only; without any, it is the
// summary alone.
std::string markdownSummary(endState state, const Summary& s, const runSeries& series = {},
                            const runDoc* doc = nullptr);
// The charts and the sparkline line of the series; empty when there is none.
std::string markdownCharts(const runSeries& series, const runDoc* doc);

std::string mdEscape(std::string_view text);
std::string mdCode(std::string_view text);
std::string mdCell(std::string_view text);
std::string mdURL(std::string_view link);

}  // namespace ferrovane::cli
