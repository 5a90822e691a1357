#include "internal/platform/keychain/system_keychain.h"

#include "internal/platform/keychain/credential_manager.h"

namespace ferrovane::keychain {

std::shared_ptr<Keychain> systemKeychain(std::string) { return std::make_shared<CredentialManagerKeychain>(); }

}  // namespace ferrovane::keychain
