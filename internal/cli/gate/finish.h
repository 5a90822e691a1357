// The end of a followed run: the summary on standard output, the summary
// file, the CI outputs and the gate's exit code.
#pragma once

#include <string>

#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/run_document.h"
#include "internal/cli/gate/verdict.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

struct app;
struct client;

// Prints and writes the results of the follow; nothing for exit code 0, else
// a quiet exitError with the gate's code.
Error finish(app& a, const Context& ctx, const client& apiClient, endState state, const runDoc& doc,
             const waitOptions& opts);

// The summary as a table for a person.
std::string tableSummary(endState state, const Summary& s);

}  // namespace ferrovane::cli
