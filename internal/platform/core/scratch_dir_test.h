// A private folder for one test under the system's temporary folder (TMPDIR
// or /tmp; GetTempPathW on Windows), removed with everything in it when the
// test is done.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/platform/core/random.h"

namespace ferrovane::testsupport {

class ScratchDir {
 public:
  // The folder's name is `prefix`, "-" and six random letters or digits; a
  // folder that cannot be made fails the test and leaves path() empty.
  explicit ScratchDir(std::string_view prefix) {
    namespace fs = std::filesystem;
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    for (int attempt = 0; !error && attempt < 16; ++attempt) {
      std::array<unsigned char, 6> bytes{};
      if (Error err = randomBytes(bytes)) {
        ADD_FAILURE() << err.text();
        return;
      }
      std::string name = std::string(prefix) + "-";
      for (unsigned char b : bytes) name += letters[b % letters.size()];
      const fs::path candidate = base / name;
      // Made here and now, or someone else's: never shared.
      if (fs::create_directory(candidate, error)) {
        fs::permissions(candidate, fs::perms::owner_all, error);  // private, as mkdtemp makes it
        if (!error) path_ = candidate.string();
        break;
      }
    }
    if (path_.empty()) ADD_FAILURE() << "cannot make a folder under " << base << ": " << error.message();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace ferrovane::testsupport
