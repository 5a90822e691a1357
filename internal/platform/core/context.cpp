#include "internal/platform/core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrovane {

const Error& errCanceled() {
  static const Error e = newError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // id of the callback being run, 0 if none
  std::thread::id runner;
  std::condition_variable callbackDone;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain of deadlines alive

  void end(const Error& reason) {
    std::vector<std::weak_ptr<State>> kids;
    std::unique_lock lock(mu);
    if (err) return;
    err = reason;
    kids.swap(children);
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      runner = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      callbackDone.notify_all();
    }
    lock.unlock();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(reason);
    }
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> context;
};

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  if (auto ctx = state_->context.lock()) {
    std::unique_lock lock(ctx->mu);
    ctx->callbacks.erase(id_);
    if (ctx->runner != std::this_thread::get_id()) {
      ctx->callbackDone.wait(lock, [&] { return ctx->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (!state_->err) {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    } else {
      child->err = state_->err;
    }
  }
  return Context(child);
}

namespace {

// One watcher task per context with a deadline. It holds only a weak
// reference, so an abandoned context is freed; it exits when the context ends.
void watchDeadline(const std::shared_ptr<Context::State>& state, Clock::time_point deadline) {
  std::weak_ptr<Context::State> weak = state;
  std::thread([weak, deadline] {
    for (;;) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock lock(s->mu);
      if (s->err) return;
      auto now = Clock::now();
      if (now >= deadline) {
        lock.unlock();
        s->end(errDeadlineExceeded());
        return;
      }
      // Wake at least once a second so a dropped context frees the task.
      auto until = std::min(deadline, now + std::chrono::seconds(1));
      s->cv.wait_until(lock, until);
    }
  }).detach();
}

}  // namespace

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  bool expired = false;
  {
    std::lock_guard lock(child.state_->mu);
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
      expired = deadline <= Clock::now();
    } else {
      return child;  // the parent's deadline comes first and ends the child
    }
  }
  if (expired) {
    child.state_->end(errDeadlineExceeded());
  } else {
    watchDeadline(child.state_, deadline);
  }
  return child;
}

Context Context::withTimeout(Duration timeout) const {
  return withDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

void Context::cancel() const { state_->end(errCanceled()); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Duration timeout) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::onDone(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->context = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

Error sleep(const Context& ctx, Duration duration) {
  if (ctx.waitFor(duration)) return {};
  return ctx.err();
}

}  // namespace ferrovane
