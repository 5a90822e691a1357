// The system credential store as this program uses it: the entries of the
// service "ferrovane-cli", each call on a task of its own with a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"
#include "internal/platform/core/time_limited.h"
#include "internal/platform/keychain/keychain.h"

namespace ferrovane::cli {

using Keychain = keychain::Keychain;

// The store's distinct not-found error, recognised by identity (Error::is).
inline const Error& errKeychainNotFound() { return keychain::errNotFound(); }

// The service of every entry of this program.
inline constexpr std::string_view keychainService = "ferrovane-cli";

// "no system keychain in this program": Env has no Keychain.
const Error& errNoKeychain();

// A keychain call that got no answer in time: "no answer after 10s".
class errKeychainTimeout final : public ErrorValue {
 public:
  std::chrono::nanoseconds after{0};
  std::string text() const override;
};

// The system keychain for Env: on Linux the Secret Service, its entries
// under the schema "io.ferrovane.cli.Token"; on Windows Credential Manager.
std::shared_ptr<Keychain> SystemKeychain();

// The context of the keychain call running on this task: it ends when the
// caller stopped waiting (time-out or interrupt), so a store that can abandon
// a call should watch it. Outside a keychain call, a context that never ends.
inline Context keychainCallContext() { return timeLimitedTaskContext(); }

// What the keychain calls of a run use: Env's keychain, its time-out and
// standard error, and the run's context. Built by app for each call.
struct keychainAccess {
  std::shared_ptr<Keychain> keychain;   // empty: "no system keychain in this program"
  std::chrono::nanoseconds timeout{0};  // zero or less: 10 s
  Context ctx = Context::background();  // an interrupt ends the wait
  Writer* notices = nullptr;            // standard error; nullptr: notices are dropped
};

// Runs `op` against the keychain on a task of its own and waits at most the
// time-out or until the context ends. A late answer is dropped; the
// operation is then asked to stop but may still have taken effect.
Error keychainCall(const keychainAccess& k, std::function<Error(Keychain&)> op);

// Get, Set and Delete of the service "ferrovane-cli" under keychainCall.
Result<std::string> keychainGet(const keychainAccess& k, std::string_view account);
Error keychainSet(const keychainAccess& k, std::string_view account, std::string_view secret);
// An absent entry counts as deleted.
Error keychainDelete(const keychainAccess& k, std::string_view account);

// Deletes the entry of `account` (nothing when empty); a failure becomes a
// notice that names the entry for the user to remove.
void forgetKeychainEntry(const keychainAccess& k, std::string_view account);

// True for a keychain time-out or the end of a context: the call may still
// complete in the store later.
bool timedOut(const Error& err);

// "<url> (<12 random lower-case hex digits>)": a new entry for every login.
Result<std::string> newKeychainAccount(std::string_view url);

}  // namespace ferrovane::cli
