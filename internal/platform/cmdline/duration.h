// Durations in the compact form with unit letters: 90s, 1h30m, 250ms, 1.5s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::cmdline {

// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// optionally signed: "90s", "1h30m", "1.5s", "250ms". "0" alone is zero.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The standard compact form: 10s, 1m30s, 1.5s, 250ms, 2h0m0s, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ferrovane::cmdline
