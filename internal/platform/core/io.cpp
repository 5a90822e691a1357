#include "internal/platform/core/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ferrovane {

Result<std::string> readAll(Reader& reader, std::size_t limit) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    auto n = reader.read(std::span<char>(buffer, want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

Result<std::size_t> readUntilDone(const Context& ctx, Reader& reader, std::span<char> buffer) {
  auto* fdReader = dynamic_cast<FdReader*>(&reader);
  if (!fdReader) return reader.read(buffer);
  if (ctx.done()) return fail(ctx.err());
  // The context's end wakes the poll through an eventfd.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return reader.read(buffer);
  {
    auto done = ctx.onDone([wake] {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{fdReader->fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(wake);
  if (ctx.done()) return fail(ctx.err());
  return reader.read(buffer);
}

Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> FdReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errorf("read: {}", std::strerror(errno)));
  }
}

Error StringWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<std::size_t> StringReader::read(std::span<char> buffer) {
  std::lock_guard lock(mu_);
  std::size_t n = std::min(buffer.size(), data_.size() - pos_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace ferrovane
