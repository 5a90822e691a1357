#include "internal/platform/core/io.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "internal/platform/core/system_error_windows.h"

namespace ferrovane {

namespace {

// The most one ReadFile or WriteFile call is given.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

const char* reason(DWORD code) { return std::strerror(windows::errnoFromError(code)); }

// One ReadFile. A pipe whose writers are all gone is the end of input, as on
// POSIX; Windows reports it as an error.
Result<std::size_t> readHandle(HANDLE handle, std::span<char> buffer) {
  DWORD got = 0;
  auto want = static_cast<DWORD>(std::min(buffer.size(), kMostPerCall));
  if (::ReadFile(handle, buffer.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
  DWORD code = ::GetLastError();
  if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
  return fail(errorf("read: {}", reason(code)));
}

// What the context's end and a waiting read share. The read is cancelled
// with CancelSynchronousIo, which ends a ReadFile blocked on a pipe or a
// console: Windows has no poll() over those.
struct PendingRead {
  std::mutex mu;
  bool reading = true;  // until the ReadFile returned
  HANDLE thread = nullptr;
  DWORD threadId = 0;
};

// Cancels the read of `pending`. The reader may not have entered ReadFile yet
// (nothing to cancel then), so this tries again for a short while; it never
// cancels anything once the read returned.
void cancelRead(PendingRead& pending) {
  if (::GetCurrentThreadId() == pending.threadId) return;  // ended before the read began: checked there
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(pending.mu);
      if (!pending.reading || ::CancelSynchronousIo(pending.thread)) return;
    }
    if (std::chrono::steady_clock::now() > giveUp) return;
    if (attempt < 16) {
      ::SwitchToThread();
    } else {
      ::Sleep(1);
    }
  }
}

}  // namespace

Result<std::size_t> readUntilDone(const Context& ctx, Reader& reader, std::span<char> buffer) {
  auto* fdReader = dynamic_cast<FdReader*>(&reader);
  if (!fdReader) return reader.read(buffer);
  if (ctx.done()) return fail(ctx.err());
  HANDLE handle = handleOf(fdReader->fd());
  // A file on disk never keeps a reader waiting; a bad descriptor gives its error.
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) == FILE_TYPE_DISK) return reader.read(buffer);
  auto pending = std::make_shared<PendingRead>();
  pending->threadId = ::GetCurrentThreadId();
  pending->thread = ::OpenThread(THREAD_TERMINATE, FALSE, pending->threadId);  // what CancelSynchronousIo needs
  if (pending->thread == nullptr) return reader.read(buffer);
  Result<std::size_t> result = std::size_t{0};
  {
    auto done = ctx.onDone([pending] { cancelRead(*pending); });
    if (!ctx.done()) result = readHandle(handle, buffer);
    std::lock_guard lock(pending->mu);
    pending->reading = false;
  }
  ::CloseHandle(pending->thread);
  // Bytes that arrived are returned even when the context ended meanwhile:
  // they were taken from the pipe and would be lost otherwise.
  if (ctx.done() && !(result && *result > 0)) return fail(ctx.err());
  return result;
}

Error FdWriter::write(std::string_view bytes) {
  HANDLE handle = handleOf(fd_);
  if (handle == INVALID_HANDLE_VALUE) return errorf("write: {}", std::strerror(EBADF));
  while (!bytes.empty()) {
    DWORD wrote = 0;
    auto want = static_cast<DWORD>(std::min(bytes.size(), kMostPerCall));
    if (!::WriteFile(handle, bytes.data(), want, &wrote, nullptr)) {
      return errorf("write: {}", reason(::GetLastError()));
    }
    if (wrote == 0) return errorf("write: {}", std::strerror(EIO));  // never on a file, pipe or console
    bytes.remove_prefix(wrote);
  }
  return {};
}

Result<std::size_t> FdReader::read(std::span<char> buffer) {
  HANDLE handle = handleOf(fd_);
  if (handle == INVALID_HANDLE_VALUE) return fail(errorf("read: {}", std::strerror(EBADF)));
  return readHandle(handle, buffer);
}

}  // namespace ferrovane
