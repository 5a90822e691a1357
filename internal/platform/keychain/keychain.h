// A store of secrets, each found by a service and an account name.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::keychain {

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Error Delete(std::string_view service, std::string_view account) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

// "no such entry in the system keychain": the store's distinct not-found
// error, recognised by identity (Error::is).
const Error& errNotFound();

}  // namespace ferrovane::keychain
