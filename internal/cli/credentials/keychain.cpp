#include "internal/cli/credentials/keychain.h"

#include <fmt/format.h>

#include "internal/cli/safe.h"
#include "internal/platform/cmdline/duration.h"
#include "internal/platform/core/random.h"
#include "internal/platform/keychain/system_keychain.h"

namespace ferrovane::cli {

using namespace std::chrono_literals;
using cmdline::formatDuration;

const Error& errNoKeychain() {
  static const Error err = newError("no system keychain in this program");
  return err;
}

std::string errKeychainTimeout::text() const { return "no answer after " + formatDuration(after); }

std::shared_ptr<Keychain> SystemKeychain() { return keychain::systemKeychain("io.ferrovane.cli.Token"); }

// --- Calls with a time-out -----------------------------------------------------------

namespace {

constexpr std::chrono::nanoseconds defaultKeychainTimeout = 10s;

Result<std::string> keychainValueCall(const keychainAccess& k, std::function<Result<std::string>(Keychain&)> op) {
  if (!k.keychain) return fail(errNoKeychain());
  std::chrono::nanoseconds timeout = k.timeout > 0ns ? k.timeout : defaultKeychainTimeout;
  if (k.ctx.done()) return fail(k.ctx.err());

  auto call = runTimeLimited<Result<std::string>>(
      [op = std::move(op), keychain = k.keychain] { return op(*keychain); }, timeout, k.ctx);
  if (!call) return fail(newError(fmt::format("cannot start a keychain task: {}", call.error().text())));
  if (call->answer) return std::move(*call->answer);
  if (call->contextEnded) return fail(k.ctx.err());
  auto err = std::make_shared<errKeychainTimeout>();
  err->after = timeout;
  return fail(Error(std::move(err)));
}

}  // namespace

Error keychainCall(const keychainAccess& k, std::function<Error(Keychain&)> op) {
  auto result = keychainValueCall(k, [op = std::move(op)](Keychain& kc) -> Result<std::string> {
    if (auto err = op(kc)) return fail(err);
    return std::string();
  });
  return result ? Error() : result.error();
}

Result<std::string> keychainGet(const keychainAccess& k, std::string_view account) {
  return keychainValueCall(k, [acc = std::string(account)](Keychain& kc) { return kc.Get(keychainService, acc); });
}

Error keychainSet(const keychainAccess& k, std::string_view account, std::string_view secret) {
  return keychainCall(k, [acc = std::string(account), sec = std::string(secret)](Keychain& kc) {
    return kc.Set(keychainService, acc, sec);
  });
}

Error keychainDelete(const keychainAccess& k, std::string_view account) {
  Error err = keychainCall(k, [acc = std::string(account)](Keychain& kc) { return kc.Delete(keychainService, acc); });
  if (err.is(errKeychainNotFound())) return {};
  return err;
}

void forgetKeychainEntry(const keychainAccess& k, std::string_view account) {
  if (account.empty()) return;
  Error err = keychainDelete(k, account);
  if (!err || !k.notices) return;
  k.notices->write(
      fmt::format("Notice: the earlier token stays in the system keychain ({}): delete the entry {}, {} "
                  "there.\n",
                  safeLine(err.text()), keychainService, safeLine(account)));
}

bool timedOut(const Error& err) {
  return err.as<errKeychainTimeout>() != nullptr || err.is(errCanceled()) || err.is(errDeadlineExceeded());
}

Result<std::string> newKeychainAccount(std::string_view url) {
  unsigned char bytes[6];
  if (Error err = randomBytes(bytes)) return fail(err);
  static constexpr char hex[] = "0123456789abcdef";
  std::string account(url);
  account += " (";
  for (unsigned char b : bytes) {
    account += hex[b >> 4];
    account += hex[b & 0xF];
  }
  account += ')';
  return account;
}

}  // namespace ferrovane::cli
