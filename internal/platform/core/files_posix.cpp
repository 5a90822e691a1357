#include "internal/platform/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>

namespace ferrovane {

namespace {

Error fileError(std::string_view op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return errorf("{} {}: {}", op, path, reason);
}

// The umask as the kernel reports it, without changing it; -1 when unknown.
int reportedUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    auto begin = line.find_first_not_of(" \t", 6);
    if (begin == std::string::npos) return -1;
    int mask = 0;
    auto [end, ec] = std::from_chars(line.data() + begin, line.data() + line.size(), mask, 8);
    return ec == std::errc() ? mask & 0777 : -1;
  }
  return -1;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("open", path, errno));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(fileError("read", path, code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

mode_t newFileMode() {
  int mask = reportedUmask();
  if (mask < 0) {
    // Reading the umask means setting it: keep the moment short and single.
    static std::mutex mu;
    std::lock_guard lock(mu);
    mode_t previous = ::umask(077);
    ::umask(previous);
    mask = static_cast<int>(previous);
  }
  return static_cast<mode_t>(0666 & ~mask);
}

namespace {

std::string randomName(std::string_view prefix) {
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string out(prefix);
  for (int i = 0; i < 6; ++i) out += letters[random() % letters.size()];
  return out;
}

}  // namespace

std::optional<ReplacingFile> ReplacingFile::open(const std::string& destination, std::string_view prefix, int& code,
                                                 FileAccess access) {
  ReplacingFile f;
  f.access_ = access;
  f.destination_ = destination;
  f.prefix_ = std::string(prefix);
  f.folder_ = ".";
  if (auto cut = destination.rfind('/'); cut != std::string::npos)
    f.folder_ = cut == 0 ? "/" : destination.substr(0, cut);
  // Unnamed only where it can be given a name once complete (through /proc).
  if (::access("/proc/self/fd", X_OK) == 0) {
    f.fd_ = ::open(f.folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    f.unnamed_ = f.fd_ >= 0;
  }
  if (!f.unnamed_) {
    std::string name = f.folder_ + "/" + f.prefix_ + "XXXXXX";
    f.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (f.fd_ < 0) {
      code = errno;
      return std::nullopt;
    }
    f.temporary_ = std::move(name);
  } else {
    f.temporary_ = f.folder_ + "/" + f.prefix_ + "XXXXXX";
  }
  return std::optional<ReplacingFile>(std::move(f));
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      access_(other.access_),
      destination_(std::move(other.destination_)),
      folder_(std::move(other.folder_)),
      prefix_(std::move(other.prefix_)),
      temporary_(std::move(other.temporary_)) {
  other.unnamed_ = true;  // nothing of its own left to remove
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!unnamed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  unnamed_ = true;
}

std::optional<ReplacingFile::Failure> ReplacingFile::commit(mode_t mode) {
  auto failed = [&](std::string_view step, int code) {
    discard();
    return Failure{step, code};
  };
  if (access_ == FileAccess::ownerOnly) mode &= 0700;
  if (::fchmod(fd_, mode) != 0) return failed("chmod", errno);
  if (unnamed_) {
    // Complete now: a name for the rename, which cannot take a descriptor.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0;; ++attempt) {
      std::string candidate = folder_ + "/" + randomName(prefix_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(candidate);
        unnamed_ = false;
        break;
      }
      if (errno != EEXIST || attempt == 15) {
        int code = errno;
        temporary_ = std::move(candidate);
        return failed("link", code);
      }
    }
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed("close", errno);
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) return failed("rename", errno);
  temporary_.clear();
  return std::nullopt;
}

}  // namespace ferrovane
