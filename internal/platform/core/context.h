// A cancellable context with deadlines, shared by everything that waits.
//
// A Context is a cheap handle (shared state). Children inherit cancellation
// from their parent; a child's deadline is the earlier of its own and the
// parent's. Waits (`waitFor`, `sleep`), HTTP transfers and keychain calls
// watch it, so cancelling the run's context stops them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/core/error.h"

namespace ferrovane {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The context's error once it ended: "context canceled" or
// "context deadline exceeded". Compare with `Error::is`.
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context {
 public:
  // A context that never ends.
  static Context background();

  // A child with its own cancel switch.
  Context withCancel() const;
  // A child that ends after `timeout` (or earlier, with its parent).
  Context withTimeout(Duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Ends this context and every child with errCanceled (idempotent).
  void cancel() const;

  bool done() const;
  // Empty until the context ended; then errCanceled or errDeadlineExceeded.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until `timeout` elapsed (true) or the context ended (false).
  bool waitFor(Duration timeout) const;
  // Blocks until the context ended.
  void wait() const;

  // Runs `callback` once when the context ends (at once when it already has).
  // The callback runs on the cancelling task, or on a deadline watcher task;
  // keep it short and non-blocking. Destroying the returned handle
  // unregisters it (waiting for a running callback to finish).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The default `Sleep`: waits `duration` or until the context ends; returns
// the context's error in the second case.
Error sleep(const Context& ctx, Duration duration);

}  // namespace ferrovane
