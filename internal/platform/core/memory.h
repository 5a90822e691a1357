// Memory the program fills once, from start to end, in large pieces.
#pragma once

#include <cstddef>

namespace ferrovane {

// Asks the kernel to back the 2 MiB-aligned middle of [data, data + size)
// with huge pages where it offers them (transparent huge pages on request);
// a range that begins within the first 4 KiB of a huge page takes that page
// too (where a large malloc block begins).
// Filling 16 MiB of fresh memory then takes a few hundred page faults instead
// of four thousand. Contents are kept; a refusal changes nothing. Meant for
// buffers of several MiB that are about to be written.
void adviseHugePages(void* data, std::size_t size);

}  // namespace ferrovane
