#include "internal/cli/transfer/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferrovane::cli {
namespace {

using namespace std::chrono_literals;

TEST(TransferProgress, LineShowsBytesPercentageWhenTheSizeIsKnownAndTheRate) {
  struct Case {
    std::int64_t done, total;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 2048, 0s, "Uploading 0 B of 2.0 KiB (0%)"},
      {1536, 2048, 1s, "Uploading 1.5 KiB of 2.0 KiB (75%), 1.5 KiB/s"},
      // Unknown size: no total, no percentage.
      {5 << 20, -1, 2s, "Uploading 5.0 MiB, 2.5 MiB/s"},
      // Too soon for a rate that means anything.
      {1000, -1, 100ms, "Uploading 1000 B"},
      // A server that sends more than it announced never shows more than 100%.
      {300, 200, 1s, "Uploading 300 B of 200 B (100%), 300 B/s"},
      {0, 0, 0s, "Uploading 0 B of 0 B (100%)"},
      // Rounding to one decimal moves up a unit rather than show 1024.0.
      {1024 * 1024 - 1, -1, 0s, "Uploading 1.0 MiB"},
      {std::int64_t{3} << 40, std::int64_t{6} << 40, 0s, "Uploading 3.0 TiB of 6.0 TiB (50%)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferProgress::line("Uploading", c.done, c.total, c.elapsed), c.want) << c.done << " " << c.total;
  }
}

// A clock the test moves by hand.
struct fakeClock {
  std::chrono::system_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  NowFunc func() {
    return [this] { return now; };
  }
};

// The drawings in the output: the texts between carriage returns.
std::vector<std::string> drawings(const std::string& out) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while ((at = out.find('\r', at)) != std::string::npos) {
    auto next = out.find('\r', at + 1);
    parts.push_back(out.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = at + 1;
  }
  return parts;
}

TEST(TransferProgress, RedrawsAtMostEveryIntervalAndWipesItsLineAtTheEnd) {
  StringWriter out;
  fakeClock clock;
  {
    transferProgress progress(&out, clock.func(), {}, "Downloading", 10000);
    EXPECT_EQ(out.str(), "\rDownloading 0 B of 9.8 KiB (0%)");
    // Many small pieces within one interval: no redraw.
    for (int i = 0; i < 50; ++i) {
      clock.now += 3ms;
      progress.add(10);
    }
    EXPECT_EQ(drawings(out.str()).size(), 1u);
    clock.now += 50ms;  // 200 ms after the first drawing
    progress.add(500);
    clock.now += 10ms;
    progress.add(500);
    auto drawn = drawings(out.str());
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1], "Downloading 1000 B of 9.8 KiB (10%), 4.9 KiB/s");
    // A clock set back does not freeze the line.
    clock.now -= 1h;
    progress.add(8500);
    drawn = drawings(out.str());
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[2], "Downloading 9.8 KiB of 9.8 KiB (100%)" + std::string(9, ' '));
  }
  // The destructor blanked the line as long as it shows and went back.
  EXPECT_TRUE(out.str().ends_with("(100%)" + std::string(9, ' ') + "\r" + std::string(37, ' ') + "\r")) << out.str();
}

TEST(TransferProgress, WipesOnceAndDrawsNothingWithoutATerminal) {
  StringWriter out;
  fakeClock clock;
  {
    transferProgress progress(&out, clock.func(), {}, "Uploading", -1);
    progress.finish();
    const std::string afterFinish = out.str();
    EXPECT_TRUE(afterFinish.ends_with("\r" + std::string(std::string("Uploading 0 B").size(), ' ') + "\r"));
    clock.now += 1s;
    progress.add(100);
    progress.finish();
    EXPECT_EQ(out.str(), afterFinish);
  }
  {
    transferProgress none(nullptr, clock.func(), {}, "Uploading", 100);
    clock.now += 1s;
    none.add(100);
  }
  EXPECT_EQ(out.str().find("100 B"), std::string::npos);
}

TEST(TransferProgress, FittedGivesUpTheRateThenTheTotalThenCuts) {
  struct Case {
    std::int64_t total;
    std::size_t room;
    std::string want;
  };
  const std::vector<Case> cases = {
      {2048, std::string::npos, "Downloading 1.5 KiB of 2.0 KiB (75%), 1.5 KiB/s"},
      {2048, 47, "Downloading 1.5 KiB of 2.0 KiB (75%), 1.5 KiB/s"},
      {2048, 46, "Downloading 1.5 KiB of 2.0 KiB (75%)"},
      {2048, 35, "Downloading 1.5 KiB (75%)"},
      // Cut, without the blank the cut left at its end.
      {2048, 20, "Downloading 1.5 KiB"},
      {-1, 29, "Downloading 1.5 KiB"},
      {2048, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferProgress::fitted("Downloading", 1536, c.total, 1s, c.room), c.want) << c.room;
  }
}

// The width is asked at each drawing, so a resized window is followed; the
// blanks over a longer line before, and the wipe, stay within it too.
TEST(TransferProgress, EachDrawingFitsTheTerminalAsItIsThen) {
  StringWriter out;
  fakeClock clock;
  int columns = 80;
  {
    transferProgress progress(&out, clock.func(), [&] { return columns; }, "Downloading", 10000);
    columns = 20;
    clock.now += 1s;
    progress.add(5000);
    columns = 0;  // a terminal that no longer tells: nothing is cut
    clock.now += 1s;
    progress.add(5000);
    columns = 12;
  }
  EXPECT_EQ(drawings(out.str()), (std::vector<std::string>{"Downloading 0 B of 9.8 KiB (0%)",
                                                           "Downloading 4.9 KiB",
                                                           "Downloading 9.8 KiB of 9.8 KiB (100%), 4.9 KiB/s",
                                                           std::string(11, ' '), ""}));
}

}  // namespace
}  // namespace ferrovane::cli
