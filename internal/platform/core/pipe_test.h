// Test double: a standard input that the test writes while the code under
// test reads it on another thread; read blocks until text or the end arrives.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>

#include "internal/platform/core/io.h"

namespace ferrovane::fakes {

class Pipe final : public Reader {
 public:
  void write(std::string text) {
    std::lock_guard lock(mu_);
    data_ += text;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_; });
    std::size_t n = std::min(buffer.size(), data_.size());
    std::copy_n(data_.begin(), n, buffer.begin());
    data_.erase(0, n);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

}  // namespace ferrovane::fakes
