#include "internal/platform/core/io.h"
#include "internal/platform/core/os_pipe_test.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace ferrovane {
namespace {

using namespace std::chrono_literals;
using testsupport::closeOsFd;
using testsupport::makeOsPipe;

TEST(ReadUntilDone, ReadsDataAndGivesUpWhenTheContextEnds) {
  int fds[2];
  ASSERT_TRUE(makeOsPipe(fds));
  FdReader reader(fds[0]);
  FdWriter writer(fds[1]);
  std::array<char, 16> buffer{};

  ASSERT_FALSE(writer.write("abc"));
  auto n = readUntilDone(Context::background(), reader, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer.data(), *n), "abc");

  // Bytes that arrive while it waits end the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    (void)writer.write("late");
  });
  n = readUntilDone(Context::background(), reader, buffer);
  late.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer.data(), *n), "late");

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
  // An ended context is not read at all, and the pipe still works after it.
  ASSERT_FALSE(writer.write("kept"));
  EXPECT_TRUE(readUntilDone(ctx, reader, buffer).error().is(errCanceled()));
  n = reader.read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer.data(), *n), "kept");

  StringReader text("xy");
  EXPECT_EQ(readUntilDone(ctx, text, buffer).value(), 2u);  // other readers are read as usual
  closeOsFd(fds[0]);
  closeOsFd(fds[1]);
}

// Once every writer is gone the reader sees the end of input, not an error,
// whether it was waiting or not.
TEST(FdReader, AClosedPipeIsTheEndOfInput) {
  int fds[2];
  ASSERT_TRUE(makeOsPipe(fds));
  FdReader reader(fds[0]);
  ASSERT_FALSE(FdWriter(fds[1]).write("last"));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    closeOsFd(fds[1]);
  });
  EXPECT_EQ(readAll(reader).value(), "last");
  closer.join();
  std::array<char, 4> buffer{};
  EXPECT_EQ(readUntilDone(Context::background(), reader, buffer).value(), 0u);
  closeOsFd(fds[0]);
}

}  // namespace
}  // namespace ferrovane
