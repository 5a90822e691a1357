// Files on disk: whole-file reads and the permissions of files the program
// writes for the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane {

// The whole file. Any failure, a directory included, is an error naming the
// path ("open <path>: <reason>" or "read <path>: <reason>").
Result<std::string> readFile(const std::string& path);

// The permission bits a new file gets under the process's umask: 0666 less
// the umask.
mode_t newFileMode();

// A file written beside its destination that takes the destination's place
// only once complete, so no reader ever sees half of it. Where the system
// allows it the file has no name until it is complete (O_TMPFILE), so a
// process killed while writing leaves nothing behind; elsewhere it is a
// private file "<folder>/<prefix>XXXXXX" from the start.
class ReplacingFile {
 public:
  // A failed step and its errno.
  struct Failure {
    std::string_view step;  // "chmod", "close", "link" or "rename"
    int code = 0;
  };

  // Opens the file (mode 0600) in the folder of `destination`; the errno on failure.
  static std::optional<ReplacingFile> open(const std::string& destination, std::string_view prefix, int& code);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  // Closes and removes the file when it was not committed.
  ~ReplacingFile();

  int fd() const { return fd_; }
  // Its name for messages: "<folder>/<prefix>XXXXXX" (the name it gets once complete).
  const std::string& temporary() const { return temporary_; }

  // Gives the file `mode`, closes it and renames it over the destination.
  // On failure nothing of it remains.
  std::optional<Failure> commit(mode_t mode);

 private:
  ReplacingFile() = default;
  void discard();

  int fd_ = -1;
  bool unnamed_ = false;
  std::string destination_, folder_, prefix_, temporary_;
};

}  // namespace ferrovane
