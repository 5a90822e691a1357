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
// the umask. Windows has neither umask nor permission bits (a new file gets
// the access list its folder passes on): there it is 0666, the mode the C
// runtime reports for any file that is not read-only.
mode_t newFileMode();

// Who may open a file that the program writes.
enum class FileAccess {
  // Whoever may open any new file of the user's there: the mode given at
  // commit (POSIX), the access its folder passes on (Windows).
  usual,
  // The current user alone, from the first byte on: mode 0600 (POSIX), an
  // access list granting the user of the process alone, shielded from what
  // the folder passes on (Windows). For files that hold secrets.
  ownerOnly,
};

// A file written beside its destination that takes the destination's place
// only once complete, so no reader ever sees half of it. Where the system
// allows it, a process killed while writing leaves nothing behind: on Linux
// the file has no name until it is complete (O_TMPFILE); on Windows it is
// marked for deletion from the start (the system removes it with the last
// handle) until the commit keeps it. Elsewhere it is a private file
// "<folder>/<prefix>XXXXXX" from the start.
class ReplacingFile {
 public:
  // A failed step and its errno (on Windows the errno closest to the system's error).
  struct Failure {
    std::string_view step;  // "chmod", "close", "link" (the file kept) or "rename"
    int code = 0;
  };

  // Opens the file (mode 0600; on Windows private to its handle until the
  // commit) in the folder of `destination`; the errno on failure.
  static std::optional<ReplacingFile> open(const std::string& destination, std::string_view prefix, int& code,
                                           FileAccess access = FileAccess::usual);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  // Closes and removes the file when it was not committed.
  ~ReplacingFile();

  int fd() const { return fd_; }
  // Its name for messages: "<folder>/<prefix>XXXXXX" (the name it gets once
  // complete; on Windows its name from the start).
  const std::string& temporary() const { return temporary_; }

  // Gives the file `mode` (FileAccess::ownerOnly: only its owner bits; not
  // on Windows, which has no modes), closes it and renames it over the
  // destination. On failure nothing of it remains.
  std::optional<Failure> commit(mode_t mode);

 private:
  ReplacingFile() = default;
  void discard();

  int fd_ = -1;
  bool unnamed_ = false;  // the system removes it by itself (Windows: marked for deletion)
  FileAccess access_ = FileAccess::usual;
  std::string destination_, folder_, prefix_, temporary_;
};

}  // namespace ferrovane
