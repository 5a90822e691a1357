#include "internal/cli/token_store.h"

#include <fmt/format.h>

#include "internal/cli/keychain.h"
#include "internal/cli/safe.h"

namespace ferrovane::cli {

namespace {

void notice(app& a, const std::string& text) {
  if (a.env.Stderr) a.env.Stderr->write(text);
}

}  // namespace

Result<bool> storeToken(app& a, const std::string& path, const std::string& url, const std::string& token,
                        bool insecure, const Config& earlier) {
  const bool haveKeychain = a.env.Keychain != nullptr;
  Error keychainErr;
  if (!insecure && haveKeychain) {
    auto account = newKeychainAccount(url);
    if (!account) return fail(account.error());
    keychainErr = keychainSet(a, *account, token);
    if (!keychainErr) {
      if (Error err = saveConfig(path, Config{.URL = url, .KeychainAccount = *account})) {
        keychainDelete(a, *account);  // nothing refers to it any more
        return fail(err);
      }
      forgetKeychainEntry(a, earlier.KeychainAccount);
      return true;
    }
    std::string later;
    if (timedOut(keychainErr)) {
      later =
          fmt::format("; if the keychain answers later, delete its entry {}, {}", keychainService, safeLine(*account));
    }
    notice(a, fmt::format("Notice: the system keychain is not available ({}): the token is stored in {}, readable by "
                          "you only{}.\n",
                          safeLine(keychainErr.text()), path, later));
  }

  if (Error err = saveConfig(path, Config{.URL = url, .Token = token})) return fail(err);

  if (!haveKeychain) return false;
  if (keychainErr && timedOut(keychainErr)) {
    // The keychain is not answering: deleting would only wait again.
    if (!earlier.KeychainAccount.empty()) {
      notice(a, fmt::format("Notice: the earlier token stays in the system keychain ({}): delete the entry {}, {} "
                            "there.\n",
                            safeLine(keychainErr.text()), keychainService, safeLine(earlier.KeychainAccount)));
    }
    return false;
  }
  forgetKeychainEntry(a, earlier.KeychainAccount);
  return false;
}

}  // namespace ferrovane::cli
