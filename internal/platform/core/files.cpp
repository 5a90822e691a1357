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

}  // namespace ferrovane
