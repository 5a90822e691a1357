// The system credential store.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::cli {

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Error Delete(std::string_view service, std::string_view account) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

// The store's distinct not-found error, recognised by identity (Error::is).
const Error& errKeychainNotFound();

}  // namespace ferrovane::cli
