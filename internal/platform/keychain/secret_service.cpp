#include "internal/platform/keychain/secret_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "internal/platform/core/dynamic_library.h"
#include "internal/platform/core/files.h"
#include "internal/platform/core/time_limited.h"

namespace ferrovane::keychain {

// --- The session bus ---------------------------------------------------------------

bool BusProbe::missing() const {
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

BusProbe osBusProbe() {
  BusProbe probe;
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

// --- libsecret, loaded on first use ------------------------------------------------

namespace {

// Linking libsecret costs every run a few milliseconds at start-up; only runs
// that touch the keychain pay for loading it.
struct Libsecret {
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

Result<const Libsecret*> loadLibsecret() {
  static const Result<Libsecret> lib = []() -> Result<Libsecret> {
    Libsecret l;
    const LibrarySymbol symbols[] = {
        librarySymbol("secret_password_lookup_sync", l.lookup),
        librarySymbol("secret_password_store_sync", l.store),
        librarySymbol("secret_password_clear_sync", l.clear),
        librarySymbol("secret_password_free", l.freePassword),
        librarySymbol("secret_service_get_sync", l.service),
        librarySymbol("secret_collection_for_alias_sync", l.collectionForAlias),
        librarySymbol("secret_collection_get_locked", l.collectionLocked),
        librarySymbol("g_cancellable_new", l.cancellableNew),
        librarySymbol("g_cancellable_cancel", l.cancel),
        librarySymbol("g_object_unref", l.unref),
        librarySymbol("g_error_free", l.errorFree),
    };
    // The library stays loaded: calls that timed out may still run in it.
    auto loaded = loadLibrary({"libsecret-1.so.0"}, SymbolBinding::now, symbols);
    if (!loaded && loaded.error().missing) {
      return fail(newError(fmt::format("cannot load libsecret: no {}", loaded.error().missing)));
    }
    if (!loaded) return fail(newError(fmt::format("cannot load libsecret: {}", loaded.error().why)));
    return l;
  }();
  if (!lib) return fail(lib.error());
  return &*lib;
}

// The schema of the entries: its name, and the attributes "service" and "account".
SecretSchema schemaNamed(const std::string& name) {
  return {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
}

Error takeError(const Libsecret& lib, GError* gerr) {
  std::string text = gerr->message && *gerr->message ? gerr->message : "unknown Secret Service error";
  lib.errorFree(gerr);
  return newError(std::move(text));
}

// A GCancellable that is cancelled when the caller stops waiting, so a stuck
// Secret Service call ends within milliseconds instead of after the D-Bus
// time-out.
class CallCancellable {
 public:
  explicit CallCancellable(const Libsecret& lib) : lib_(lib), cancellable_(lib.cancellableNew()) {
    GCancellable* c = cancellable_;
    auto cancel = lib.cancel;
    registration_ = timeLimitedTaskContext().onDone([c, cancel] { cancel(c); });
  }
  ~CallCancellable() {
    registration_.reset();
    lib_.unref(cancellable_);
  }
  CallCancellable(const CallCancellable&) = delete;
  CallCancellable& operator=(const CallCancellable&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  const Libsecret& lib_;
  GCancellable* cancellable_;
  Context::Registration registration_;
};

// A lookup or clear that finds nothing says so without an error, also when the
// collection is locked: tell a locked keychain from an absent entry.
Error absentOrLocked(const Libsecret& lib, GCancellable* cancellable) {
  GError* gerr = nullptr;
  SecretService* service = lib.service(SECRET_SERVICE_NONE, cancellable, &gerr);
  if (gerr) return takeError(lib, gerr);
  if (!service) return errNotFound();
  SecretCollection* collection =
      lib.collectionForAlias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &gerr);
  Error result = errNotFound();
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

SecretServiceKeychain::SecretServiceKeychain(std::string schema, BusProbe probe)
    : schemaName_(std::move(schema)), bus_(std::move(probe)) {}

Error SecretServiceKeychain::check() const {
  if (bus_.missing()) {
    return newError("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and /run/user/<uid>/bus does not exist");
  }
  return {};
}

Result<std::string> SecretServiceKeychain::Get(std::string_view service, std::string_view account) {
  if (auto err = check()) return fail(err);
  auto lib = loadLibsecret();
  if (!lib) return fail(lib.error());
  CallCancellable cancellable(**lib);
  const SecretSchema schema = schemaNamed(schemaName_);
  std::string serviceText(service), accountText(account);
  GError* gerr = nullptr;
  gchar* secret = (*lib)->lookup(&schema, cancellable.get(), &gerr, "service", serviceText.c_str(), "account",
                                 accountText.c_str(), nullptr);
  if (gerr) return fail(takeError(**lib, gerr));
  if (!secret) return fail(absentOrLocked(**lib, cancellable.get()));
  std::string value(secret);
  (*lib)->freePassword(secret);
  return value;
}

Error SecretServiceKeychain::Set(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto err = check()) return err;
  auto lib = loadLibsecret();
  if (!lib) return lib.error();
  CallCancellable cancellable(**lib);
  const SecretSchema schema = schemaNamed(schemaName_);
  std::string serviceText(service), accountText(account), secretText(secret);
  std::string label = fmt::format("{}: {}", service, account);
  GError* gerr = nullptr;
  gboolean stored =
      (*lib)->store(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secretText.c_str(), cancellable.get(), &gerr,
                    "service", serviceText.c_str(), "account", accountText.c_str(), nullptr);
  if (gerr) return takeError(**lib, gerr);
  if (!stored) return newError("the Secret Service did not store the token");
  return {};
}

Error SecretServiceKeychain::Delete(std::string_view service, std::string_view account) {
  if (auto err = check()) return err;
  auto lib = loadLibsecret();
  if (!lib) return lib.error();
  CallCancellable cancellable(**lib);
  const SecretSchema schema = schemaNamed(schemaName_);
  std::string serviceText(service), accountText(account);
  GError* gerr = nullptr;
  gboolean removed = (*lib)->clear(&schema, cancellable.get(), &gerr, "service", serviceText.c_str(), "account",
                                   accountText.c_str(), nullptr);
  if (gerr) return takeError(**lib, gerr);
  if (!removed) return absentOrLocked(**lib, cancellable.get());
  return {};
}

namespace {

class LazySecretServiceKeychain final : public Keychain {
 public:
  explicit LazySecretServiceKeychain(std::string schema) : schema_(std::move(schema)) {}

  Error Delete(std::string_view service, std::string_view account) override { return get().Delete(service, account); }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    return get().Get(service, account);
  }
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    return get().Set(service, account, secret);
  }

 private:
  SecretServiceKeychain& get() {
    std::call_once(once_, [this] { keychain_.emplace(schema_, osBusProbe()); });
    return *keychain_;
  }
  std::string schema_;
  std::once_flag once_;
  std::optional<SecretServiceKeychain> keychain_;
};

}  // namespace

std::shared_ptr<Keychain> secretServiceKeychain(std::string schema) {
  return std::make_shared<LazySecretServiceKeychain>(std::move(schema));
}

}  // namespace ferrovane::keychain
