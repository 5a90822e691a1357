// Calls that may never answer (a service that hangs): the task runs on a
// thread of its own while its caller waits at most a time-out, or until the
// caller's context ends, and then goes on without the answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane {

// The context of the time-limited task running on this thread: it ends once
// its caller stopped waiting, so a task that can give up should watch it.
// Outside such a task, a context that never ends.
Context timeLimitedTaskContext();

template <class T>
struct TimeLimitedAnswer {
  std::optional<T> answer;    // empty: none came in time
  bool contextEnded = false;  // no answer, and the caller's context ended before the time-out
};

namespace detail {

enum class TaskWait { answered, timedOut, contextEnded };

// Runs `task` and waits for it as runTimeLimited says.
Result<TaskWait> runAndWait(std::function<void()> task, std::chrono::nanoseconds timeout, const Context& ctx);

}  // namespace detail

// Runs `task` on a thread of its own and waits until it answers, `timeout`
// passes or `ctx` ends. A task that has not answered by then runs on: its
// context (timeLimitedTaskContext) ends so that it can give up, and its late
// answer is dropped. Fails only when no thread can be started.
template <class T>
Result<TimeLimitedAnswer<T>> runTimeLimited(std::function<T()> task, std::chrono::nanoseconds timeout,
                                            const Context& ctx) {
  // Shared with the task, which may outlive this call.
  auto answer = std::make_shared<std::optional<T>>();
  auto wait = detail::runAndWait([answer, task = std::move(task)] { answer->emplace(task()); }, timeout, ctx);
  if (!wait) return fail(wait.error());
  TimeLimitedAnswer<T> out;
  if (*wait == detail::TaskWait::answered) out.answer = std::move(*answer);
  out.contextEnded = *wait == detail::TaskWait::contextEnded;
  return out;
}

}  // namespace ferrovane
