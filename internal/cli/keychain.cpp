#include "internal/cli/keychain.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "internal/platform/cmdline/duration.h"
#include "internal/cli/safe.h"
#include "internal/platform/core/files.h"

namespace ferrovane::cli {

using namespace std::chrono_literals;
using cmdline::formatDuration;

const Error& errKeychainNotFound() {
  static const Error err = newError("no such entry in the system keychain");
  return err;
}

const Error& errNoKeychain() {
  static const Error err = newError("no system keychain in this program");
  return err;
}

std::string errKeychainTimeout::text() const { return "no answer after " + formatDuration(after); }

// --- The session bus ---------------------------------------------------------------

bool busProbe::missing() const {
  std::string address = getenv ? getenv("DBUS_SESSION_BUS_ADDRESS") : std::string();
  if (!address.empty() && address != "autolaunch:") return false;
  if (uid.empty()) return true;
  std::string dir = "/run/user/" + uid;
  if (exists && exists(dir + "/bus")) return false;
  if (!readFile) return true;
  auto content = readFile(dir + "/dbus-session");
  if (!content) return true;
  return !content->starts_with("DBUS_SESSION_BUS_ADDRESS=");
}

busProbe osBusProbe() {
  busProbe probe;
  probe.getenv = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value ? value : "");
  };
  probe.exists = [](const std::string& path) {
    struct stat st;
    // An entry that cannot be examined counts as present.
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  probe.readFile = [](const std::string& path) { return ferrovane::readFile(path); };
  uid_t id = ::getuid();
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    probe.uid = std::to_string(found->pw_uid);
  }
  return probe;
}

Error systemKeychain::check() const {
  if (bus.missing()) {
    return newError("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and /run/user/<uid>/bus does not exist");
  }
  return {};
}

namespace {

// Looking the user up costs a start-up that never touches the keychain for
// nothing: the system keychain is made on its first call.
class lazySystemKeychain final : public Keychain {
 public:
  Error Delete(std::string_view service, std::string_view account) override { return get().Delete(service, account); }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    return get().Get(service, account);
  }
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    return get().Set(service, account, secret);
  }

 private:
  systemKeychain& get() {
    std::call_once(once_, [this] { keychain_.emplace(osBusProbe()); });
    return *keychain_;
  }
  std::once_flag once_;
  std::optional<systemKeychain> keychain_;
};

}  // namespace

std::shared_ptr<Keychain> SystemKeychain() { return std::make_shared<lazySystemKeychain>(); }

// --- libsecret, loaded on first use ------------------------------------------------

namespace {

// Linking libsecret costs every run a few milliseconds at start-up; only runs
// that touch the keychain pay for loading it.
struct libsecret {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) freePassword = nullptr;
  decltype(&secret_service_get_sync) service = nullptr;
  decltype(&secret_collection_for_alias_sync) collectionForAlias = nullptr;
  decltype(&secret_collection_get_locked) collectionLocked = nullptr;
  decltype(&g_cancellable_new) cancellableNew = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
};

Result<const libsecret*> loadLibsecret() {
  static const Result<libsecret> lib = []() -> Result<libsecret> {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(newError(fmt::format("cannot load libsecret: {}", ::dlerror())));
    libsecret l;
    std::string missingName;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn && missingName.empty()) missingName = name;
    };
    bind(l.lookup, "secret_password_lookup_sync");
    bind(l.store, "secret_password_store_sync");
    bind(l.clear, "secret_password_clear_sync");
    bind(l.freePassword, "secret_password_free");
    bind(l.service, "secret_service_get_sync");
    bind(l.collectionForAlias, "secret_collection_for_alias_sync");
    bind(l.collectionLocked, "secret_collection_get_locked");
    bind(l.cancellableNew, "g_cancellable_new");
    bind(l.cancel, "g_cancellable_cancel");
    bind(l.unref, "g_object_unref");
    bind(l.errorFree, "g_error_free");
    // The library stays loaded: calls that timed out may still run in it.
    if (!missingName.empty()) return fail(newError(fmt::format("cannot load libsecret: no {}", missingName)));
    return l;
  }();
  if (!lib) return fail(lib.error());
  return &*lib;
}

const SecretSchema tokenSchema = {
    "io.ferrovane.cli.Token",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

Error takeError(const libsecret& lib, GError* gerr) {
  std::string text = gerr->message && *gerr->message ? gerr->message : "unknown Secret Service error";
  lib.errorFree(gerr);
  return newError(std::move(text));
}

// A GCancellable that is cancelled when the caller stops waiting, so a stuck
// Secret Service call ends within milliseconds instead of after the D-Bus
// time-out.
class callCancellable {
 public:
  explicit callCancellable(const libsecret& lib) : lib_(lib), cancellable_(lib.cancellableNew()) {
    GCancellable* c = cancellable_;
    auto cancel = lib.cancel;
    registration_ = keychainCallContext().onDone([c, cancel] { cancel(c); });
  }
  ~callCancellable() {
    registration_.reset();
    lib_.unref(cancellable_);
  }
  callCancellable(const callCancellable&) = delete;
  callCancellable& operator=(const callCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  const libsecret& lib_;
  GCancellable* cancellable_;
  Context::Registration registration_;
};

// A lookup or clear that finds nothing says so without an error, also when the
// collection is locked: tell a locked keychain from an absent entry.
Error absentOrLocked(const libsecret& lib, GCancellable* cancellable) {
  GError* gerr = nullptr;
  SecretService* service = lib.service(SECRET_SERVICE_NONE, cancellable, &gerr);
  if (gerr) return takeError(lib, gerr);
  if (!service) return errKeychainNotFound();
  SecretCollection* collection =
      lib.collectionForAlias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &gerr);
  Error result = errKeychainNotFound();
  if (gerr) {
    result = takeError(lib, gerr);
  } else if (collection && lib.collectionLocked(collection)) {
    result = newError("the system keychain is locked");
  }
  if (collection) lib.unref(collection);
  lib.unref(service);
  return result;
}

}  // namespace

Result<std::string> systemKeychain::Get(std::string_view service, std::string_view account) {
  if (auto err = check()) return fail(err);
  auto lib = loadLibsecret();
  if (!lib) return fail(lib.error());
  callCancellable cancellable(**lib);
  std::string serviceText(service), accountText(account);
  GError* gerr = nullptr;
  gchar* secret = (*lib)->lookup(&tokenSchema, cancellable.get(), &gerr, "service", serviceText.c_str(), "account",
                                 accountText.c_str(), nullptr);
  if (gerr) return fail(takeError(**lib, gerr));
  if (!secret) return fail(absentOrLocked(**lib, cancellable.get()));
  std::string value(secret);
  (*lib)->freePassword(secret);
  return value;
}

Error systemKeychain::Set(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto err = check()) return err;
  auto lib = loadLibsecret();
  if (!lib) return lib.error();
  callCancellable cancellable(**lib);
  std::string serviceText(service), accountText(account), secretText(secret);
  std::string label = fmt::format("{}: {}", service, account);
  GError* gerr = nullptr;
  gboolean stored =
      (*lib)->store(&tokenSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), cancellable.get(),
                    &gerr, "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
  if (gerr) return takeError(**lib, gerr);
  if (!stored) return newError("the Secret Service did not store the token");
  return {};
}

Error systemKeychain::Delete(std::string_view service, std::string_view account) {
  if (auto err = check()) return err;
  auto lib = loadLibsecret();
  if (!lib) return lib.error();
  callCancellable cancellable(**lib);
  std::string serviceText(service), accountText(account);
  GError* gerr = nullptr;
  gboolean removed = (*lib)->clear(&tokenSchema, cancellable.get(), &gerr, "service", serviceText.c_str(), "account",
                                   accountText.c_str(), nullptr);
  if (gerr) return takeError(**lib, gerr);
  if (!removed) return absentOrLocked(**lib, cancellable.get());
  return {};
}

// --- Calls with a time-out -----------------------------------------------------------

namespace {

thread_local const Context* currentCallContext = nullptr;

// The one-slot queue between a keychain task and its caller.
struct keychainAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
  bool ended = false;  // the run's context ended
};

constexpr std::chrono::nanoseconds defaultKeychainTimeout = 10s;

Result<std::string> keychainValueCall(const keychainAccess& k, std::function<Result<std::string>(Keychain&)> op) {
  if (!k.keychain) return fail(errNoKeychain());
  std::chrono::nanoseconds timeout = k.timeout > 0ns ? k.timeout : defaultKeychainTimeout;
  if (k.ctx.done()) return fail(k.ctx.err());

  // Not a child of the run's context: the store must not see an interrupt
  // before this call has decided what to answer.
  Context callCtx = Context::background().withCancel();
  auto answer = std::make_shared<keychainAnswer>();
  try {
    std::thread([answer, op = std::move(op), keychain = k.keychain, callCtx] {
      currentCallContext = &callCtx;
      Result<std::string> result = op(*keychain);
      currentCallContext = nullptr;
      {
        std::lock_guard lock(answer->mu);
        answer->result.emplace(std::move(result));
      }
      answer->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(newError(fmt::format("cannot start a keychain task: {}", e.what())));
  }

  auto registration = k.ctx.onDone([answer] {
    {
      std::lock_guard lock(answer->mu);
      answer->ended = true;
    }
    answer->cv.notify_all();
  });
  std::optional<Result<std::string>> result;
  bool ended = false;
  {
    std::unique_lock lock(answer->mu);
    answer->cv.wait_for(lock, timeout, [&] { return answer->result.has_value() || answer->ended; });
    result = std::move(answer->result);
    ended = answer->ended;
  }
  registration.reset();
  if (result) return std::move(*result);
  callCtx.cancel();  // asks the store to abandon the call
  if (ended) return fail(k.ctx.err());
  auto err = std::make_shared<errKeychainTimeout>();
  err->after = timeout;
  return fail(Error(std::move(err)));
}

}  // namespace

Context keychainCallContext() {
  if (currentCallContext) return *currentCallContext;
  static const Context never = Context::background();
  return never;
}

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
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(newError(fmt::format("read random bytes: {}", std::strerror(errno))));
    }
    got += static_cast<std::size_t>(n);
  }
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
