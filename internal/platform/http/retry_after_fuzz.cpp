// Retry-After: every delay read lies between zero and a year, blanks around
// the value change nothing, and a date written for a moment ahead reads back
// as the time until it.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/platform/core/fuzz.h"
#include "internal/platform/http/http.h"

using namespace ferrovane;
using namespace std::chrono;

namespace {

std::string imfDate(std::int64_t epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr auto year = seconds(365LL * 24 * 3600);
  std::uint64_t offset = 0;
  if (size >= 8) std::memcpy(&offset, data, 8);
  auto input = fuzz::text(data, size);
  // A fixed moment with a fraction of a second, so that rounding shows.
  const system_clock::time_point now{seconds(1'760'000'000) + milliseconds(250)};

  auto delay = http::parseRetryAfter(input, now);
  if (delay) FUZZ_CHECK(*delay >= nanoseconds(0) && *delay <= year);
  auto padded = http::parseRetryAfter(" \t" + std::string(input) + "\t ", now);
  FUZZ_CHECK(padded == delay);

  // Whole seconds: the number itself, up to a year.
  auto secondsAhead = static_cast<std::int64_t>(offset % (2 * 365ULL * 24 * 3600));
  auto asNumber = http::parseRetryAfter(std::to_string(secondsAhead), now);
  FUZZ_CHECK(asNumber && *asNumber == std::min<nanoseconds>(seconds(secondsAhead), year));
  // A date: the time from now until then; a date past gives zero.
  auto when = 1'760'000'000 + secondsAhead - 3600;
  auto asDate = http::parseRetryAfter(imfDate(when), now);
  FUZZ_CHECK(asDate.has_value());
  nanoseconds expected = seconds(when) - now.time_since_epoch();
  FUZZ_CHECK(*asDate == std::clamp<nanoseconds>(expected, nanoseconds(0), year));
  return 0;
}
