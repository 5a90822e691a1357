#include "internal/platform/core/memory.h"

namespace ferrovane {

// Windows gives large pages only to a process holding the "lock pages in
// memory" privilege, and only through VirtualAlloc(MEM_LARGE_PAGES) of a new
// range: no advice on memory already allocated. Nothing to ask for.
void adviseHugePages(void*, std::size_t) {}

}  // namespace ferrovane
