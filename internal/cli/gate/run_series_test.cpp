#include "internal/cli/gate/run_series.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

TEST(SeriesAnswer, ReadsPointsInTimeOrder) {
  auto points = parseSeriesAnswer(R"({"metric":"vus","runId":"r","resolutionSeconds":10,"series":[
      {"labels":{},"unit":"vus","points":[{"at":"2026-03-01T14:00:00Z","value":5,"count":1},
                                          {"at":"2026-03-01T14:00:10Z","value":12.5,"count":1}]}]})");
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[1].value, 12.5);
  EXPECT_EQ((*points)[1].at - (*points)[0].at, std::chrono::seconds(10));

  auto none = parseSeriesAnswer(R"({"series":[]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Anything that does not fit is no data.
TEST(SeriesAnswer, AnythingElseIsNoData) {
  const char* answers[] = {
      "",
      "not json",
      "[]",
      R"({"series":{}})",
      R"({"series":["x"]})",
      R"({"series":[{"points":{}}]})",
      R"({"series":[{"points":[1]}]})",
      R"({"series":[{"points":[{"at":"yesterday","value":1}]}]})",
      R"({"series":[{"points":[{"at":"2026-03-01T14:00:00Z","value":"1"}]}]})",
      R"({"series":[{"points":[{"at":"2026-03-01T14:00:00Z"}]}]})",
      R"({"series":[{"points":[{"at":"2026-03-01T14:00:00Z","value":1e999}]}]})",
      R"({"series":[{"points":[{"at":"2026-03-01T14:00:10Z","value":1},{"at":"2026-03-01T14:00:00Z","value":2}]}]})",
  };
  for (const char* answer : answers) EXPECT_FALSE(parseSeriesAnswer(answer).has_value()) << answer;
}

}  // namespace
}  // namespace ferrovane::cli
