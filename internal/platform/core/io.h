// Byte streams: what Env hands to commands instead of the process's own
// standard streams, so tests can supply buffers.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`; an error says what failed (callers may ignore it).
  virtual Error write(std::string_view bytes) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `buffer.size()` bytes; 0 means end of input.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads everything up to the end of input, at most `limit` bytes (the rest
// stays unread).
Result<std::string> readAll(Reader& reader, std::size_t limit = static_cast<std::size_t>(-1));

// Reads like `reader.read`, but stops waiting when the context ends and
// returns the context's error then. Only a descriptor (FdReader) can be
// watched this way; other readers are read as usual.
Result<std::size_t> readUntilDone(const Context& ctx, Reader& reader, std::span<char> buffer);

// A file descriptor (not owned).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buffer) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// In-memory streams, safe to share between tasks.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data = {}) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::mutex mu_;
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace ferrovane
