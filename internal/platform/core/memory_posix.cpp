#include "internal/platform/core/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace ferrovane {

void adviseHugePages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // A large malloc block begins a few bytes past the start of its own
  // mapping, which the kernel aligns: the huge page holding those bytes is
  // still the block's.
  const std::uintptr_t below = start & ~(hugePage - 1);
  const std::uintptr_t from = start - below < 4096 ? below : (start + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t to = (start + size) & ~(hugePage - 1);
  if (data == nullptr || to <= from) return;
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace ferrovane
