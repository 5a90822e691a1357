// Durations: what parses writes in the compact form and parses back the same,
// and every duration's compact form parses back to it.
#include <cstdint>
#include <cstring>

#include "internal/platform/cmdline/duration.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = cmdline::parseDuration(fuzz::text(data, size));
  if (parsed) {
    auto written = cmdline::formatDuration(*parsed);
    auto again = cmdline::parseDuration(written);
    FUZZ_CHECK(again && *again == *parsed);
  }
  if (size >= 8) {
    std::int64_t n = 0;
    std::memcpy(&n, data, 8);
    std::chrono::nanoseconds d(n);
    auto again = cmdline::parseDuration(cmdline::formatDuration(d));
    FUZZ_CHECK(again && *again == d);
  }
  return 0;
}
