#include "internal/platform/core/io.h"

#include <algorithm>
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
