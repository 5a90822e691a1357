// The folder where a server's raw upload bodies wait for their use: one per
// server below the temporary folder, locked for as long as the server runs,
// so that a server starting later can tell the folders of servers that died
// without removing them (kill -9) from those of live ones, and clear them.
#pragma once

#include <filesystem>

#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

class UploadFolder {
 public:
  // Removes the folders below `root` that no live server holds, then makes
  // and locks a folder of its own there.
  static Result<UploadFolder> make(const std::filesystem::path& root);
  UploadFolder(UploadFolder&& other) noexcept;
  UploadFolder& operator=(UploadFolder&&) = delete;
  // Unlocks the folder; what it holds stays until `remove`.
  ~UploadFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and every file in it.
  void remove();

 private:
  UploadFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace ferrovane::devserver
