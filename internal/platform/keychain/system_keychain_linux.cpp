#include "internal/platform/keychain/system_keychain.h"

#include "internal/platform/keychain/secret_service.h"

namespace ferrovane::keychain {

std::shared_ptr<Keychain> systemKeychain(std::string entryKind) { return secretServiceKeychain(std::move(entryKind)); }

}  // namespace ferrovane::keychain
