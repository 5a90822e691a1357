#include "internal/platform/core/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace ferrovane {
namespace {

// The number written in s[pos, pos+n), or -1 when those are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|±hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::int64_t scale = 100000000, nanos = 0;
    std::size_t begin = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == begin) return std::nullopt;
    fraction = std::chrono::nanoseconds(nanos);
  }
  if (pos >= s.size()) return std::nullopt;
  std::chrono::seconds offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (pos + 6 != s.size() || s[pos + 3] != ':' || oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - offset;
  // A time point counts nanoseconds in 64 bits: about 292 years either side
  // of 1970. A time beyond that is not one this program can hold.
  constexpr auto reach = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()) -
                         std::chrono::seconds(1);
  if (t.time_since_epoch() > reach || t.time_since_epoch() < -reach) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(t) +
         std::chrono::duration_cast<TimePoint::duration>(fraction);
}

std::string formatRFC3339(TimePoint t, bool milliseconds) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  const auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (milliseconds) out += fmt::format(".{:03}", ms - static_cast<std::int64_t>(secs) * 1000);
  return out + "Z";
}

}  // namespace ferrovane
