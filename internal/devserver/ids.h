// The ids the development server hands out: random version 4 UUIDs from a
// sequence that a seed makes repeatable, so that a seeded server hands out
// the same ids run after run, restarts included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace ferrovane::devserver {

class IdSequence {
 public:
  // No seed: one from the system's random device.
  explicit IdSequence(std::optional<std::uint64_t> seed);

  // The next UUID of the sequence that `taken` does not refuse.
  std::string next(const std::function<bool(const std::string&)>& taken);
  // How many numbers the sequence has drawn since its seeding.
  std::uint64_t drawn() const { return drawn_; }
  // A seeded sequence goes on as if `count` numbers had been drawn since its
  // seeding; an unseeded one has nothing to go on from and stays as it is.
  void resume(std::uint64_t count);

 private:
  std::uint64_t draw();

  std::optional<std::uint64_t> seed_;
  std::mt19937_64 rng_;
  std::uint64_t drawn_ = 0;
};

}  // namespace ferrovane::devserver
