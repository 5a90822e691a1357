#include "internal/cli/credentials/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "internal/cli/errors.h"
#include "internal/platform/core/random.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/ordered.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

// --- Errors of the operating system --------------------------------------------

std::string pathError::text() const {
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path, reason);
}

Error makePathError(std::string_view op, std::string_view path, int code) {
  auto e = std::make_shared<pathError>();
  e->op = op;
  e->path = path;
  e->code = code;
  return Error(std::move(e));
}

namespace {

// Closes a descriptor on every way out.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// --- JSON text ---------------------------------------------------------------------

using text::equalFold;

// Fills `cfg` from the document: member names match without regard to case,
// unknown members are ignored, the last of repeated members wins, and null
// (for the document or a member) leaves the record as it is.
Error decodeConfig(std::string_view text, Config& cfg) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (auto err = parser.parse(padded).get(doc)) return newError(simdjson::error_message(err));
  if (doc.is_null()) return {};
  simdjson::dom::object members;
  if (doc.get_object().get(members)) return newError("the document is not a JSON object");
  struct target {
    std::string_view key;
    std::string Config::*field;
  };
  static constexpr target targets[] = {
      {"url", &Config::URL}, {"token", &Config::Token}, {"keychainAccount", &Config::KeychainAccount}};
  for (auto member : members) {
    for (const auto& t : targets) {
      if (!equalFold(member.key, t.key)) continue;
      if (member.value.is_null()) break;
      std::string_view value;
      if (member.value.get_string().get(value)) {
        return newError(fmt::format("the member \"{}\" is not a string", t.key));
      }
      cfg.*t.field = std::string(value);
      break;
    }
  }
  return {};
}

// Creates `dir` and its missing ancestors with mode 0700.
Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : makePathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (auto err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return makePathError("mkdir", dir, errno);
  return {};
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// --- Trust checks ------------------------------------------------------------------

bool Config::checked() const { return !path.empty() && ownerKnown; }

bool Config::changeable() const { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Config::fix() const { return "chmod 600 " + text::shellQuote(path); }

Error Config::checkPrivate() const {
  if (!checked()) return {};
  if (owner != ::geteuid()) {
    return makeExitError(exitUntrustedConfig,
                         fmt::format("the configuration file {} belongs to another user (uid {}) and cannot hold your "
                                     "API token: remove it and run 'ferrovane login --token-stdin'",
                                     path, owner));
  }
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    return makeExitError(exitUntrustedConfig,
                         fmt::format("the configuration file {} is open to other users (permissions {:04o}) and "
                                     "cannot hold your API token: run '{}'",
                                     path, mode & 07777, fix()));
  }
  return {};
}

Error Config::checkServerSource() const {
  if (!checked()) return {};
  if (owner != ::geteuid() && owner != 0) {
    return makeExitError(exitUntrustedConfig,
                         fmt::format("the configuration file {} belongs to another user (uid {}), so its server URL "
                                     "cannot be trusted: remove it, or name the server with --url or FERROVANE_URL",
                                     path, owner));
  }
  if (changeable()) {
    return makeExitError(exitUntrustedConfig,
                         fmt::format("other users can change the configuration file {} (permissions {:04o}), so its "
                                     "server URL cannot be trusted: run '{}'",
                                     path, mode & 07777, fix()));
  }
  return {};
}

// --- Reading and writing ---------------------------------------------------------

Result<Config> loadConfig(const std::string& path) {
  fdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return Config{};
    return fail(makePathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(makePathError("stat", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(makePathError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  Config cfg;
  if (auto err = decodeConfig(text, cfg)) {
    return fail(wrapError(fmt::format("invalid configuration file {}: {}", path, err.text()), err));
  }
  cfg.path = path;
  cfg.mode = static_cast<std::uint32_t>(st.st_mode);
  cfg.owner = static_cast<std::uint32_t>(st.st_uid);
  cfg.ownerKnown = true;
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  json::OrderedObject doc;
  doc.text("url", cfg.URL);
  if (!cfg.Token.empty()) doc.text("token", cfg.Token);
  if (!cfg.KeychainAccount.empty()) doc.text("keychainAccount", cfg.KeychainAccount);
  return doc.str() + "\n";
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffix = 6;
constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

Result<std::string> randomSuffix() {
  unsigned char bytes[kTempSuffix];
  if (Error err = randomBytes(bytes)) return fail(err);
  std::string out;
  for (unsigned char b : bytes) out += kTempLetters[b % kTempLetters.size()];
  return out;
}

std::string fileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the system can give a file made with O_TMPFILE a name.
bool canLinkUnnamed() { return ::access("/proc/self/fd", X_OK) == 0; }

}  // namespace

Error saveConfig(const std::string& path, const Config& cfg) {
  if (auto err = makeDirs(parentDir(path))) return err;
  std::string bytes = encodeConfig(cfg);
  std::string dir = parentDir(path);
  if (dir.empty()) dir = ".";

  // Unnamed while it is written where the system allows it; otherwise a name
  // of its own (created exclusively, mode 0600), so two writers at the same
  // moment never write into each other's file.
  std::string temp;
  int fd = canLinkUnnamed() ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    std::vector<char> name(path.begin(), path.end());
    for (char c : kTempInfix) name.push_back(c);
    name.insert(name.end(), kTempSuffix, 'X');
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return makePathError("open", std::string(path) + ".tmp-XXXXXX", errno);
    temp = name.data();
  }
  const std::string shown = temp.empty() ? path + ".tmp" : temp;
  auto failWith = [&](Error err) {
    ::close(fd);
    // The file may hold a token; nobody else will ever use its name.
    if (!temp.empty()) ::unlink(temp.c_str());
    return err;
  };

  // Locked until it has replaced the file, so that no other save takes it
  // for a leftover (removeSaveLeftovers).
  if (::flock(fd, LOCK_EX) != 0) return failWith(makePathError("lock", shown, errno));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(makePathError("write", shown, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return failWith(makePathError("chmod", shown, errno));
  if (::fsync(fd) != 0) return failWith(makePathError("sync", shown, errno));
  if (unnamed) {
    // Complete now: a name for the rename, which cannot take a descriptor.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; temp.empty(); ++attempt) {
      auto suffix = randomSuffix();
      if (!suffix) return failWith(suffix.error());
      std::string candidate = path + std::string(kTempInfix) + *suffix;
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp = candidate;
      } else if (errno != EEXIST || attempt == 15) {
        return failWith(makePathError("link", candidate, errno));
      }
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return failWith(makePathError(fmt::format("rename {}", temp), path, errno));
  }
  // The bytes are on disk (fsync above); closing only drops the lock.
  ::close(fd);
  removeSaveLeftovers(path);
  return {};
}

void removeSaveLeftovers(const std::string& path) {
  std::string dir = parentDir(path);
  if (dir.empty()) dir = ".";
  const std::string prefix = fileName(path) + std::string(kTempInfix);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const int dirFd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffix) continue;
    if (name.substr(prefix.size()).find_first_not_of(kTempLetters) != std::string_view::npos) continue;
    int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // A running save holds its file locked from before it writes a byte: an
    // empty file may be one that is about to be locked, and holds nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size > 0 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace ferrovane::cli
