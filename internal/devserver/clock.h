// The time the development server goes by: the simulated run clock, upload and
// fault expiry. Tests give the server a FakeClock and move it on, instead of
// sleeping until real time has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace ferrovane::devserver {

class Clock {
 public:
  virtual ~Clock() = default;
  // For lengths of time: never goes back.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Seconds since the epoch.
  virtual double wall() const = 0;
};

// The machine's own clocks.
std::shared_ptr<Clock> systemClock();

// A clock that stands still until moved on; safe to move from one thread
// while the server reads it on others.
class FakeClock final : public Clock {
 public:
  // Starts at the machine's present time.
  FakeClock();
  void advance(std::chrono::duration<double> by);

  std::chrono::steady_clock::time_point steady() const override;
  double wall() const override;

 private:
  std::chrono::steady_clock::time_point steadyStart_;
  double wallStart_;
  std::atomic<std::chrono::steady_clock::rep> elapsed_ = 0;
};

}  // namespace ferrovane::devserver
