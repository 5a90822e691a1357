// Metric series from the server: any answer is read without a crash, and
// what is read is finite and in time order.
#include <cmath>
#include <cstdint>

#include "internal/cli/gate/run_series.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto points = cli::parseSeriesAnswer(fuzz::text(data, size));
  if (!points) return 0;
  for (std::size_t i = 0; i < points->size(); ++i) {
    FUZZ_CHECK(std::isfinite((*points)[i].value));
    FUZZ_CHECK(i == 0 || (*points)[i - 1].at <= (*points)[i].at);
  }
  return 0;
}
