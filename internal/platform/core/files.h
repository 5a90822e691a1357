// Files on disk.
#pragma once

#include <string>

#include "internal/platform/core/error.h"

namespace ferrovane {

// The whole file. Any failure, a directory included, is an error naming the
// path ("open <path>: <reason>" or "read <path>: <reason>").
Result<std::string> readFile(const std::string& path);

}  // namespace ferrovane
