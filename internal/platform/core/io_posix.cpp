#include "internal/platform/core/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ferrovane {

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

}  // namespace ferrovane
