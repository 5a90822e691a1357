#include "internal/devserver/ids.h"

#include <fmt/format.h>

namespace ferrovane::devserver {

IdSequence::IdSequence(std::optional<std::uint64_t> seed) : seed_(seed) {
  rng_.seed(seed ? *seed : std::random_device{}());
}

std::uint64_t IdSequence::draw() {
  ++drawn_;
  return rng_();
}

std::string IdSequence::next(const std::function<bool(const std::string&)>& taken) {
  for (;;) {
    std::uint64_t hi = draw(), lo = draw();
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
    std::string id = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                                 lo >> 48, lo & 0xFFFFFFFFFFFFull);
    if (!taken(id)) return id;
  }
}

void IdSequence::resume(std::uint64_t count) {
  if (!seed_) return;
  rng_.seed(*seed_);
  rng_.discard(count);
  drawn_ = count;
}

}  // namespace ferrovane::devserver
