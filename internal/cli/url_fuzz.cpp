// Server URLs: normalising twice equals once, the comparison form is stable,
// and what resolves against a base is itself absolute and resolves to itself.
#include <cstdint>
#include <string>

#include "internal/cli/credentials/credentials.h"
#include "internal/platform/core/fuzz.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/url.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, second] = fuzz::split(fuzz::text(data, size));

  (void)http::splitURL(first);
  for (bool allowHTTP : {false, true}) {
    auto once = cli::normalizeURL(first, allowHTTP);
    if (!once) continue;
    auto twice = cli::normalizeURL(*once, allowHTTP);
    FUZZ_CHECK(twice && *twice == *once);
    // A normalised URL is one a request can use.
    FUZZ_CHECK(!http::checkURL(*once));
    // ... and the comparison form keeps naming the same server.
    auto canonical = cli::canonicalURL(*once);
    FUZZ_CHECK(cli::canonicalURL(canonical) == canonical);
  }
  auto canonical = cli::canonicalURL(first);
  FUZZ_CHECK(cli::canonicalURL(canonical) == canonical);

  (void)http::withoutUserinfo(first);
  if (auto resolved = http::resolveURL(first, second)) {
    auto parts = http::splitURL(*resolved);
    if (parts && (parts->scheme == "http" || parts->scheme == "https")) {
      auto again = http::resolveURL(*resolved, *resolved);
      FUZZ_CHECK(again && *again == *resolved);
    }
  }
  return 0;
}
