// Files on disk: whole-file reads and the permissions of files the program
// writes for the user.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/platform/core/error.h"

namespace ferrovane {

// The whole file. Any failure, a directory included, is an error naming the
// path ("open <path>: <reason>" or "read <path>: <reason>").
Result<std::string> readFile(const std::string& path);

// The permission bits a new file gets under the process's umask: 0666 less
// the umask.
mode_t newFileMode();

}  // namespace ferrovane
