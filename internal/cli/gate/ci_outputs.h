// The files a CI job keeps from a run: the JUnit file, the report, and the
// writes that put them in place.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/run_document.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

struct app;
struct client;

Error appendFile(const std::string& name, std::string_view text);
// Writes `data` to `name` through a temporary file, permissions 0644.
Error writeFile(const std::string& name, std::string_view data);
// Failures are reported on standard error; the gate goes on.
void writeJUnit(app& a, const Context& ctx, const client& apiClient, const std::string& name, const runDoc& doc);
// The link of the run's report page, "" when no report was generated.
std::string generateReport(app& a, const Context& ctx, const client& apiClient, const runDoc& doc,
                           const waitOptions& opts);

}  // namespace ferrovane::cli
