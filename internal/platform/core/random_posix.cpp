#include "internal/platform/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ferrovane {

Error randomBytes(std::span<unsigned char> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read random bytes: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ferrovane
