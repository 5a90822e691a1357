#include "internal/platform/core/rfc3339.h"

#include <gtest/gtest.h>

namespace ferrovane {
namespace {

using namespace std::chrono;

TEST(RFC3339Test, Parse) {
  const TimePoint base = sys_days(year(2026) / 3 / 1) + hours(14) + minutes(5) + seconds(9);
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"2026-03-01T14:05:09Z", base},
      {"2026-03-01t14:05:09z", base},
      {"2026-03-01T14:05:09.120Z", base + milliseconds(120)},
      {"2026-03-01T14:05:09.000000001Z", base + nanoseconds(1)},
      {"2026-03-01T16:35:09+02:30", base},
      {"2026-03-01T13:05:09-01:00", base},
      {"2026-03-01T14:05:09", std::nullopt},
      {"2026-03-01T14:05:09.Z", std::nullopt},
      {"2026-03-01T14:05:09Zx", std::nullopt},
      {"2026-02-30T14:05:09Z", std::nullopt},
      {"2026-13-01T14:05:09Z", std::nullopt},
      {"2026-03-01 14:05:09Z", std::nullopt},
      {"2026-03-01T14:05:09+2:00", std::nullopt},
      {"", std::nullopt},
      // Beyond the reach of a time point (about 1678 to 2262): not held, never wrapped.
      {"1013-03-01T14:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1700-01-01T00:00:00Z", sys_days(year(1700) / 1 / 1)},
      {"2200-01-01T00:00:00Z", sys_days(year(2200) / 1 / 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
}

TEST(RFC3339Test, FormatRoundsDownAndReadsBack) {
  const TimePoint t = sys_days(year(2026) / 3 / 1) + hours(14) + minutes(5) + seconds(9) + microseconds(120999);
  EXPECT_EQ(formatRFC3339(t), "2026-03-01T14:05:09Z");
  EXPECT_EQ(formatRFC3339(t, true), "2026-03-01T14:05:09.120Z");
  EXPECT_EQ(formatRFC3339(TimePoint{}, true), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(parseRFC3339(formatRFC3339(t, true)), floor<milliseconds>(t));
}

}  // namespace
}  // namespace ferrovane
