// Bytes from the operating system's secure random source, for names and
// identifiers that nobody may guess or repeat.
#pragma once

#include <span>

#include "internal/platform/core/error.h"

namespace ferrovane {

// Fills `bytes` from the system's secure random source. An error ("read
// random bytes: <reason>") only when the system cannot give them.
Error randomBytes(std::span<unsigned char> bytes);

}  // namespace ferrovane
