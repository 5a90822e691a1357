// The configuration file: a file that reads writes back as a file that reads
// the same, and what cannot be read is refused with the file's name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "internal/cli/credentials/config.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;

namespace {

// One file in memory, rewritten for every input.
const std::string& file() {
  static const std::string path = [] {
    int fd = memfd_create("config.json", 0);
    FUZZ_CHECK(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void put(std::string_view text) {
  int fd = std::stoi(file().substr(file().rfind('/') + 1));
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  put(fuzz::text(data, size));
  auto cfg = cli::loadConfig(file());
  if (!cfg) {
    FUZZ_CHECK(cfg.error().text().starts_with("invalid configuration file " + file() + ": "));
    return 0;
  }
  auto written = cli::encodeConfig(*cfg);
  put(written);
  auto again = cli::loadConfig(file());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->URL == cfg->URL && again->Token == cfg->Token && again->KeychainAccount == cfg->KeychainAccount);
  FUZZ_CHECK(cli::encodeConfig(*again) == written);
  return 0;
}
