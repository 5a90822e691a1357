#include "internal/cli/credentials/token_store.h"

#include <fmt/format.h>

#include "internal/cli/safe.h"

namespace ferrovane::cli {

namespace {

void notice(const keychainAccess& k, const std::string& text) {
  if (k.notices) k.notices->write(text);
}

}  // namespace

Result<bool> storeToken(const keychainAccess& k, const std::string& path, const std::string& url,
                        const std::string& token, bool insecure, const Config& earlier) {
  const bool haveKeychain = k.keychain != nullptr;
  Error keychainErr;
  if (!insecure && haveKeychain) {
    auto account = newKeychainAccount(url);
    if (!account) return fail(account.error());
    keychainErr = keychainSet(k, *account, token);
    if (!keychainErr) {
      if (Error err = saveConfig(path, Config{.URL = url, .KeychainAccount = *account})) {
        keychainDelete(k, *account);  // nothing refers to it any more
        return fail(err);
      }
      forgetKeychainEntry(k, earlier.KeychainAccount);
      return true;
    }
    std::string later;
    if (timedOut(keychainErr)) {
      later =
          fmt::format("; if the keychain answers later, delete its entry {}, {}", keychainService, safeLine(*account));
    }
    notice(k, fmt::format("Notice: the system keychain is not available ({}): the token is stored in {}, readable by "
                          "you only{}.\n",
                          safeLine(keychainErr.text()), path, later));
  }

  if (Error err = saveConfig(path, Config{.URL = url, .Token = token})) return fail(err);

  if (!haveKeychain) return false;
  if (keychainErr && timedOut(keychainErr)) {
    // The keychain is not answering: deleting would only wait again.
    if (!earlier.KeychainAccount.empty()) {
      notice(k, fmt::format("Notice: the earlier token stays in the system keychain ({}): delete the entry {}, {} "
                            "there.\n",
                            safeLine(keychainErr.text()), keychainService, safeLine(earlier.KeychainAccount)));
    }
    return false;
  }
  forgetKeychainEntry(k, earlier.KeychainAccount);
  return false;
}

}  // namespace ferrovane::cli
