#include "internal/platform/cmdline/duration.h"

#include <gtest/gtest.h>

namespace ferrovane::cmdline {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsTheCompactSyntax) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"90s", 90s},
      {"1h30m", 90min},
      {"250ms", 250ms},
      {"1.5h", 5400s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0", 0ns},
      {"-0", 0ns},
      {"-1m", -1min},
      {"+5s", 5s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesWithGoTexts) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(FormatDuration, MatchesGoDurationString) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {6h, "6h0m0s"},
      {1h + 30min + 45500ms, "1h30m45.5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace ferrovane::cmdline
