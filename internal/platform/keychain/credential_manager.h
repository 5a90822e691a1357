// Windows Credential Manager (<wincred.h>): the system keychain of Windows.
// Windows only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/keychain/keychain.h"

namespace ferrovane::keychain {

// The longest secret Windows keeps (CRED_MAX_CREDENTIAL_BLOB_SIZE since
// Windows 7; mingw-w64's <wincred.h> still has Windows XP's 512).
inline constexpr std::size_t kMaxCredentialSecretBytes = 5 * 512;

// Each entry is a generic credential named credentialTarget(service, account),
// with the account as its user name and the secret's bytes, unchanged, as its
// blob; Windows encrypts it for the user. It persists on this computer only
// (CRED_PERSIST_LOCAL_MACHINE): a roaming profile does not carry it to others.
// Service and account must be UTF-8 without NUL; a longer secret than
// kMaxCredentialSecretBytes is refused, never cut. The calls keep no state of
// their own: one abandoned after a time-out may still run beside the next.
class CredentialManagerKeychain final : public Keychain {
 public:
  Error Delete(std::string_view service, std::string_view account) override;
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override;
};

}  // namespace ferrovane::keychain
