#include "internal/platform/core/time_limited.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace ferrovane {
namespace {

using namespace std::chrono_literals;

TEST(TimeLimited, AnswerInTime) {
  auto got = runTimeLimited<std::string>([] { return std::string("answer"); }, 10s, Context::background());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->answer);
  EXPECT_EQ(*got->answer, "answer");
  EXPECT_FALSE(got->contextEnded);
  EXPECT_FALSE(timeLimitedTaskContext().done());  // outside a task: never ends
}

// A task that never answers by itself: it waits for its own context, which
// ends once the caller stopped waiting, and then reports that it gave up.
TEST(TimeLimited, AbandonedTaskIsToldToGiveUp) {
  for (bool cancelCaller : {false, true}) {
    Context caller = Context::background().withCancel();
    auto gaveUp = std::make_shared<std::promise<bool>>();
    auto got = runTimeLimited<int>(
        [gaveUp, caller, cancelCaller] {
          Context own = timeLimitedTaskContext();
          if (cancelCaller) caller.cancel();
          own.wait();
          gaveUp->set_value(own.done());
          return 1;
        },
        cancelCaller ? 60s : 20ms, caller);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->answer) << "cancelCaller " << cancelCaller;
    EXPECT_EQ(got->contextEnded, cancelCaller);
    auto told = gaveUp->get_future();
    ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(told.get());
  }
}

}  // namespace
}  // namespace ferrovane
