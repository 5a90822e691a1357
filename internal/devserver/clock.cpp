#include "internal/devserver/clock.h"

namespace ferrovane::devserver {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  double wall() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

FakeClock::FakeClock() : steadyStart_(std::chrono::steady_clock::now()), wallStart_(systemClock()->wall()) {}

void FakeClock::advance(std::chrono::duration<double> by) {
  elapsed_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
}

std::chrono::steady_clock::time_point FakeClock::steady() const {
  return steadyStart_ + std::chrono::steady_clock::duration(elapsed_.load());
}

double FakeClock::wall() const {
  return wallStart_ + std::chrono::duration<double>(std::chrono::steady_clock::duration(elapsed_.load())).count();
}

}  // namespace ferrovane::devserver
