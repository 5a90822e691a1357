// RFC 3339 times, as the service writes them (2026-03-01T14:05:09.120Z) and
// as it may send them (any fraction, an offset instead of Z).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovane {

using TimePoint = std::chrono::system_clock::time_point;

// 2006-01-02T15:04:05[.fraction](Z|±hh:mm); nullopt when it is not such a time.
std::optional<TimePoint> parseRFC3339(std::string_view text);

// In UTC: 2026-03-01T14:05:09Z, or 2026-03-01T14:05:09.120Z with milliseconds (both rounded down).
std::string formatRFC3339(TimePoint t, bool milliseconds = false);

}  // namespace ferrovane
