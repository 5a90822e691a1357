// The system keychain of the operating system the program is built for, one
// file per system chosen by the build: system_keychain_linux.cpp (the Secret
// Service), system_keychain_windows.cpp (Credential Manager).
#pragma once

#include <memory>
#include <string>

#include "internal/platform/keychain/keychain.h"

namespace ferrovane::keychain {

// Made without touching the system; the first call does. `entryKind` names
// the kind of entries where the store has such a name (the Secret Service's
// schema, e.g. "io.example.Token"); Credential Manager has none.
std::shared_ptr<Keychain> systemKeychain(std::string entryKind);

}  // namespace ferrovane::keychain
