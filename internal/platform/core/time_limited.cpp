#include "internal/platform/core/time_limited.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace ferrovane {

namespace {

thread_local const Context* currentTaskContext = nullptr;

// What a task and its caller share: whether it answered, whether the
// caller's context ended.
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ended = false;
};

}  // namespace

Context timeLimitedTaskContext() {
  if (currentTaskContext) return *currentTaskContext;
  static const Context never = Context::background();
  return never;
}

namespace detail {

Result<TaskWait> runAndWait(std::function<void()> task, std::chrono::nanoseconds timeout, const Context& ctx) {
  // Not a child of the caller's context: the task must not see an interrupt
  // before its caller has decided what to answer.
  Context taskCtx = Context::background().withCancel();
  auto state = std::make_shared<TaskState>();
  try {
    std::thread([state, task = std::move(task), taskCtx] {
      currentTaskContext = &taskCtx;
      task();
      currentTaskContext = nullptr;
      {
        std::lock_guard lock(state->mu);
        state->answered = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(newError(e.what()));
  }

  auto registration = ctx.onDone([state] {
    {
      std::lock_guard lock(state->mu);
      state->ended = true;
    }
    state->cv.notify_all();
  });
  bool answered = false;
  bool ended = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, timeout, [&] { return state->answered || state->ended; });
    answered = state->answered;
    ended = state->ended;
  }
  registration.reset();
  if (answered) return TaskWait::answered;
  taskCtx.cancel();  // asks the task to give up
  return ended ? TaskWait::contextEnded : TaskWait::timedOut;
}

}  // namespace detail

}  // namespace ferrovane
