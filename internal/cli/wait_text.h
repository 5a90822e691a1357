// The end of a followed run: the text summary, the summary file, the CI
// outputs (JUnit file, report, job summary) and the gate's exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/wait.h"
#include "internal/cli/wait_follow.h"
#include "internal/cli/wait_summary.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

struct app;
struct client;

// Prints and writes the results of the follow; nothing for exit code 0, else
// a quiet exitError with the gate's code.
Error finish(app& a, const Context& ctx, const client& apiClient, endState state, const runDoc& doc,
             const waitOptions& opts);

std::string tableSummary(endState state, const Summary& s);
// At most eleven lines describing the findings of a preflight.
std::vector<std::string> preflightLines(const preflightSummary& p, const sanitizer& clean);

std::string markdownSummary(endState state, const Summary& s);
Error appendFile(const std::string& name, std::string_view text);
// Writes `data` to `name` through a temporary file, permissions 0644.
Error writeFile(const std::string& name, std::string_view data);
void writeJUnit(app& a, const Context& ctx, const client& apiClient, const std::string& name, const runDoc& doc);
// The link of the run's report page, "" when no report was generated.
std::string generateReport(app& a, const Context& ctx, const client& apiClient, const runDoc& doc,
                           const waitOptions& opts);

std::string mdEscape(std::string_view text);
std::string mdCode(std::string_view text);
std::string mdCell(std::string_view text);
std::string mdURL(std::string_view link);

}  // namespace ferrovane::cli
