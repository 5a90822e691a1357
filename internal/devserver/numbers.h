// Whole numbers from JSON documents. A cast of a double that does not fit its
// type is undefined, and documents and requests may hold any number.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

// The number when it is whole and fits in 64 bits.
inline std::optional<std::int64_t> wholeNumber(const json::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  double d = v.toDouble();
  // 2^63 is exact as a double; every double below it (and at or above -2^63) fits.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  auto n = static_cast<std::int64_t>(d);
  if (static_cast<double>(n) != d) return std::nullopt;
  return n;
}

// Any number without its fraction, held within [lo, hi]; not a number: lo.
inline std::int64_t boundedNumber(const json::Value& v, std::int64_t lo, std::int64_t hi) {
  double d = v.toDouble();
  if (!(d >= static_cast<double>(lo))) return lo;
  if (!(d < static_cast<double>(hi))) return hi;
  return std::clamp(static_cast<std::int64_t>(d), lo, hi);
}

}  // namespace ferrovane::devserver
