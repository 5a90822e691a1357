// Keeping a checked API token: in the system keychain with a reference in the
// configuration file, or in the file itself.
#pragma once

#include <string>

#include "internal/cli/credentials/config.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

// Stores `token` for the normalised server `url` and writes the configuration
// file at `path` (URL and one of token or keychain account, nothing else).
// Unless `insecure`, the keychain is tried first; when it fails the token goes
// into the file and a notice says so. The entry named by `earlier` is deleted
// once it is no longer needed. True when the token went into the keychain.
Result<bool> storeToken(const keychainAccess& k, const std::string& path, const std::string& url,
                        const std::string& token, bool insecure, const Config& earlier);

}  // namespace ferrovane::cli
