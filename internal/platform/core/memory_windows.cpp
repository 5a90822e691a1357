#include "internal/platform/core/memory.h"

namespace ferrovane {

// Windows gives large pages only to programs holding the "lock pages in
// memory" privilege, and only through VirtualAlloc: nothing to ask for a
// buffer that is already allocated.
void adviseHugePages(void* data, std::size_t size) {
  (void)data;
  (void)size;
}

}  // namespace ferrovane
