#include "internal/platform/core/io.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace ferrovane {
namespace {

using namespace std::chrono_literals;

TEST(ReadUntilDone, ReadsDataAndGivesUpWhenTheContextEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdReader reader(fds[0]);
  std::array<char, 16> buffer{};

  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  auto n = readUntilDone(Context::background(), reader, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer.data(), *n), "abc");

  // Nothing to read: only the cancellation ends the wait.
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto waited = readUntilDone(ctx, reader, buffer);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(errCanceled()));

  StringReader text("xy");
  EXPECT_EQ(readUntilDone(ctx, text, buffer).value(), 2u);  // other readers are read as usual
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ferrovane
