// Hints for problem codes that refuse an operation.
#pragma once

#include <string>

#include "internal/cli/errors.h"

namespace ferrovane::cli {

// The hint for the problem's code, or "".
std::string refusalHint(const problem& p);

}  // namespace ferrovane::cli
