#include "internal/platform/core/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace ferrovane {

Error randomBytes(std::span<unsigned char> bytes) {
  // The system's preferred generator, the one behind every secure random
  // source of Windows; it takes at most a ULONG's worth per call.
  constexpr std::size_t most = std::numeric_limits<ULONG>::max();
  for (std::size_t done = 0; done < bytes.size();) {
    auto size = static_cast<ULONG>(std::min(bytes.size() - done, most));
    NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data() + done, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
      return errorf("read random bytes: status 0x{:08X}", static_cast<unsigned long>(status));
    done += size;
  }
  return {};
}

}  // namespace ferrovane
