// Terminal-safe text for the command line: the helpers of
// internal/platform/text/terminal.h under the names the command line uses.
#pragma once

#include "internal/platform/text/terminal.h"

namespace ferrovane::cli {

using text::appendSafeLine;
using text::bidiControl;
using text::cleanLineWidth;
using text::jsonSafe;
using text::needsSanitizing;
using text::safeLine;
using text::safeLines;
using text::safeLineWidth;

}  // namespace ferrovane::cli
