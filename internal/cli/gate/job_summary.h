// The Markdown summary a CI job shows on its page (GITHUB_STEP_SUMMARY), and
// the escapes that keep outside text inert in it.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/gate/gate.h"
#include "internal/cli/gate/verdict.h"

namespace ferrovane::cli {

std::string markdownSummary(endState state, const Summary& s);

std::string mdEscape(std::string_view text);
std::string mdCode(std::string_view text);
std::string mdCell(std::string_view text);
std::string mdURL(std::string_view link);

}  // namespace ferrovane::cli
