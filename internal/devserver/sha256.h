// SHA-256 digests of uploaded files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ferrovane::devserver {

// The digest of `data` in lower-case hexadecimal.
std::string sha256Hex(std::string_view data);

// A digest fed piece by piece, for bodies streamed to disk.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest in lower-case hexadecimal; ends the computation.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrovane::devserver
