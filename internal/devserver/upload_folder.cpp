#include "internal/devserver/upload_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace ferrovane::devserver {

namespace {

constexpr std::string_view kPrefix = "ferrovane-devserver-uploads-";

int openFolder(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A folder is left behind when its server is gone: the lock it held for its
// whole life went with it. Only the user's own folders are looked at.
void removeLeftovers(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (!entry.path().filename().string().starts_with(kPrefix)) continue;
    int fd = openFolder(entry.path());
    if (fd < 0) continue;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
    ::close(fd);
  }
}

}  // namespace

Result<UploadFolder> UploadFolder::make(const std::filesystem::path& root) {
  removeLeftovers(root);
  // Another server clearing leftovers may take a folder between its making
  // and its locking for one: then it is made again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string pattern = (root / (std::string(kPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail(errorf("cannot make a folder for uploads: {}", std::strerror(errno)));
    int fd = openFolder(pattern);
    if (fd < 0) continue;
    // Where the system has no such locks the folder is never taken for a leftover either.
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    bool takenByAnother = !locked && errno == EWOULDBLOCK;
    struct stat held = {};
    struct stat named = {};
    if (takenByAnother || ::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(pattern.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    return UploadFolder(fd, pattern);
  }
  return fail(newError("cannot make a folder for uploads: it was taken away again and again"));
}

UploadFolder::UploadFolder(UploadFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

UploadFolder::~UploadFolder() {
  if (fd_ >= 0) ::close(fd_);
}

void UploadFolder::remove() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace ferrovane::devserver
