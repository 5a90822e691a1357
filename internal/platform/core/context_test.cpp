#include "internal/platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrovane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root = Context::background();
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(errCanceled()));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(root.done());

  parent.cancel();
  Context late = parent.withCancel();  // a child of an ended context starts ended
  EXPECT_TRUE(late.err().is(errCanceled()));
}

TEST(Context, DeadlineEndsWaitsAndKeepsTheEarlierOne) {
  Context ctx = Context::background().withTimeout(30ms);
  Context longer = ctx.withTimeout(1h);
  EXPECT_EQ(longer.deadline(), ctx.deadline());

  auto start = Clock::now();
  EXPECT_FALSE(longer.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(longer.err().is(errDeadlineExceeded()));
  EXPECT_EQ(longer.err().text(), "context deadline exceeded");

  EXPECT_TRUE(Context::background().withTimeout(-1s).done());
}

TEST(Context, SleepReturnsEarlyWithTheContextError) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  Error err = sleep(ctx, 10s);
  canceller.join();
  EXPECT_TRUE(err.is(errCanceled()));
  EXPECT_LT(Clock::now() - start, 5s);

  EXPECT_FALSE(sleep(Context::background(), 1ms));
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls = 0;
  auto reg = ctx.onDone([&] { ++calls; });
  {
    auto dropped = ctx.onDone([&] { calls += 100; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  auto afterwards = ctx.onDone([&] { ++calls; });  // runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ferrovane
