// The Secret Service over the D-Bus session bus (libsecret, loaded on the
// first call): the system keychain of Linux desktops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/keychain/keychain.h"

namespace ferrovane::keychain {

// How the system is looked at to find the session bus; each part replaceable.
struct BusProbe {
  std::function<std::string(std::string_view name)> getenv;  // "" when unset
  std::function<bool(const std::string& path)> exists;
  std::function<Result<std::string>(const std::string& path)> readFile;
  std::string uid;  // numeric id of the current user, "" when unknown

  // True when no session bus can be found.
  bool missing() const;
};

// The probe over the real system.
BusProbe osBusProbe();

// Entries carry the attributes "service" and "account" under the schema
// named `schema`. A call that runs as a time-limited task is abandoned when
// its caller stops waiting (timeLimitedTaskContext).
class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::string schema, BusProbe probe);

  // Fails with "no D-Bus session bus: ..." when the probe finds no bus.
  Error check() const;

  Error Delete(std::string_view service, std::string_view account) override;
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override;

 private:
  std::string schemaName_;
  BusProbe bus_;
};

// A SecretServiceKeychain over the real system, made on its first call:
// looking the user up would cost every start that never touches it.
std::shared_ptr<Keychain> secretServiceKeychain(std::string schema);

}  // namespace ferrovane::keychain
